/*
 * Filters an owner's candidates by quota and by the accounts already tried, then draws one of the
 * rest with equal chance. The result points into the caller's vector, which must outlive it.
 */
#include "meter/pick.h"

#include <algorithm>
#include <random>

namespace vorn {

// With limit 10 and window 3600, an account at 10 used since 1000 is refused at 4599 and let
// through at 4600.
bool pickable(const PickCandidate& c, int64_t now, const QuotaPolicy& policy) {
  return !c.counted || c.used < policy.limit || now - c.windowStart >= policy.window.count();
}

Result<const PickCandidate*> pickAmong(const std::vector<PickCandidate>& candidates,
                                       const std::vector<std::string>& skip, const PickRule& rule) {
  int64_t now = rule.clock->unix();
  // Candidates are few (a user's accounts): no allocation for the usual sizes.
  const PickCandidate* small[32];
  std::vector<const PickCandidate*> big;
  size_t n = 0;
  // Decided from the full count before filtering, so `small` can't overflow: 32 candidates fit, 33
  // use the vector.
  bool spill = candidates.size() > std::size(small);
  if (spill) big.reserve(candidates.size());
  for (const auto& c : candidates) {
    if (!pickable(c, now, rule.policy)) continue;
    if (!skip.empty() && std::find(skip.begin(), skip.end(), c.account.xcxOpenid) != skip.end()) continue;
    if (spill) {
      big.push_back(&c);
    } else {
      small[n] = &c;
    }
    ++n;
  }
  // Must precede the draw, since below(0) would wrap n - 1 to the largest value.
  if (n == 0) return errNotFound();
  uint64_t i = rule.random->below(n);
  return spill ? big[i] : small[i];
}

namespace {
class ThreadRandom final : public RandomSource {
 public:
  ThreadRandom() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    gen_.seed(seq);
  }
  uint64_t below(uint64_t n) override { return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen_); }

 private:
  std::mt19937_64 gen_;
};
}  // namespace

RandomSource& threadRandom() {
  thread_local ThreadRandom r;
  return r;
}

}  // namespace vorn
