// Choosing an account for a metered call, as pickAccount does in SQL: a
// uniform draw among the owner's usable accounts that the quota lets through
// at this moment, in id order, skipping the ones already tried.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "store/quota.h"
#include "store/store.h"

namespace vorn {

struct PickRule {
  QuotaPolicy policy;
  const Clock* clock = nullptr;
  RandomSource* random = nullptr;
};

// The quota lets the candidate through at `now`.
bool pickable(const PickCandidate& c, int64_t now, const QuotaPolicy& policy);

// pickAccount's choice over candidates in id order (pickCandidates): the same
// rule, the same draw from the random source; NotFound when none fits.
Result<const PickCandidate*> pickAmong(const std::vector<PickCandidate>& candidates,
                                       const std::vector<std::string>& skip, const PickRule& rule);

// A per-thread generator, seeded from the system: the pick draws on every
// metered call, and event loops should not share a lock for it.
RandomSource& threadRandom();

}  // namespace vorn
