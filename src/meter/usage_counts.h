// The usage history's counts of metered calls not yet committed, by owner,
// account and local clock hour.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "store/usage.h"

namespace vorn {

// How a metered call ended on an account, for the usage history.
enum class CallOutcome { Answered, Failed, Exhausted, Switched };

// Not locked: the ledger guards it with its own lock, since the counts go
// into the quota commit's transaction (both or neither).
class UsageCounts {
 public:
  void add(int64_t owner, const std::string& xcx, int64_t now, CallOutcome outcome);
  bool empty() const { return counts_.empty(); }
  // Every count, emptying the map.
  std::vector<UsageCount> take();
  // Counts a failed commit gives back, summed into the ones taken since.
  void putBack(const std::vector<UsageCount>& counts);
  std::vector<UsageCount> copy() const;

 private:
  using Key = std::tuple<int64_t, std::string, int64_t>;  // owner, account, hour
  UsageCount& at(int64_t owner, const std::string& xcx, int64_t hour);
  int64_t hourOf(int64_t now);

  std::map<Key, UsageCount> counts_;
  int64_t hourStart_ = 0;  // the local clock hour of the last count, cached
};

}  // namespace vorn
