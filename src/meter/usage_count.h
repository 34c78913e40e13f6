// The hourly usage history's counts, kept in the meter's ledger beside the
// quota counts and handed to the store in the same batched commit.
//
// usage: a stand-in until store/usage.h lands with the table; then this
// header's declarations go and recordUsage is the store's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorn {

class Store;

struct UsageCount {
  int64_t ownerId = 0;  // node user
  std::string xcx;      // account; empty for calls refused with every account exhausted
  int64_t hour = 0;     // unix seconds at the start of the local clock hour of the call
  int64_t ok = 0, failed = 0, exhausted = 0, switched = 0;
};

// The start of the local clock hour.
int64_t usageHourOf(int64_t unixSeconds);

// usage: the store's write of the counts, in the quota counts' commit; a
// no-op until the table exists.
inline Status recordUsage(Store& /*store*/, const std::vector<UsageCount>& /*counts*/) { return {}; }

}  // namespace vorn
