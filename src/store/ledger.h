// The quota ledger's plain operations for a caller that counts in memory
// and commits in batches (the meter): the counts committed in one write
// transaction with the change counter read around them, so the caller can
// tell its own bumps from anyone else's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/quota.h"
#include "store/usage.h"

namespace vorn {

class Store;

// Calls counted for one account at one moment (store clock, Unix seconds):
// committing it equals n takeQuota calls at that moment.
struct QuotaCount {
  std::string key;
  int64_t now = 0;
  int64_t n = 1;
};

// One result per count; before and after are the change counter just
// before and just after them inside the transaction: the difference is
// exactly their own bumps.
struct CommittedCounts {
  std::vector<Result<QuotaResult>> results;
  int64_t before = 0;
  int64_t after = 0;
};

// Commits the counts in order in one write transaction, with the usage
// history's counts of the same calls (kept only while the history has a
// retention). Fails whole: then nothing was committed. Blocking: on a
// database worker.
Result<CommittedCounts> commitQuotaCounts(Store& store, const std::vector<QuotaCount>& counts,
                                          std::span<const UsageCount> usage = {});

}  // namespace vorn
