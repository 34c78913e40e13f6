// The hourly history of metered calls: one row per node user, account and
// local clock hour with four counts. The meter adds its counts inside its
// batched quota commit; the management API reads them back.
//
// The history is a record, not a limit: nothing here touches the quota.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"

namespace vorn {

namespace sqlite {
class Connection;
}

// Pruning runs at most this often, whoever asks.
inline constexpr std::chrono::hours kUsagePruneEvery{1};
inline constexpr std::string_view kUsageTable = "usage_hourly";
inline constexpr std::string_view kUsageTableSQL = R"(CREATE TABLE IF NOT EXISTS usage_hourly (
  owner_id INTEGER NOT NULL,
  xcx TEXT NOT NULL,
  hour INTEGER NOT NULL,
  ok INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  exhausted INTEGER NOT NULL DEFAULT 0,
  switched INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (owner_id, hour, xcx)) WITHOUT ROWID)";
inline constexpr std::string_view kUsageIndexSQL =
    "CREATE INDEX IF NOT EXISTS idx_usage_hour ON usage_hourly(hour)";

struct UsageCount {
  int64_t ownerId = 0;   // node user
  std::string xcx;       // account; empty for calls refused with every account exhausted
  int64_t hour = 0;      // unix seconds at the start of the local clock hour of the call
  int64_t ok = 0, failed = 0, exhausted = 0, switched = 0;
};

// Start of the local clock hour holding the moment (the node's time zone):
// the moment less the local minutes and seconds, so zones with half-hour
// offsets and both sides of a DST change get hours of their own.
int64_t usageHourOf(int64_t unixSeconds);

// The last n local hours up to the one holding now, oldest first.
std::vector<int64_t> usageHours(int64_t now, int n);

// Adds the counts to their rows, summing, inside the caller's open write
// transaction; rows of only zeros are skipped. All or none: a failure rolls
// back to a savepoint and leaves the caller's own writes in place.
Status addUsageCounts(sqlite::Connection& c, std::span<const UsageCount> counts);

// How readUsage sums the rows: one result per hour, per account (owner and
// device number), per owner, or per hour and account (the rows as kept).
enum class UsageGroup { Hour, Account, Owner, HourAccount };

struct UsageQuery {
  int64_t ownerId = 0;             // 0: every owner
  std::optional<std::string> xcx = std::nullopt;  // one account only
  int64_t from = 0;                // first hour, inclusive
  int64_t to = 0;                  // end, exclusive
};

// Sums of the rows in range, ordered by hour, then owner, then device
// number; the fields a group does not key on are left empty.
Result<std::vector<UsageCount>> readUsage(sqlite::Connection& c, const UsageQuery& q, UsageGroup g);

// Deletes the rows of hours that ended at or before cutoff; how many.
Result<int64_t> deleteUsageBefore(sqlite::Connection& c, int64_t cutoff);

}  // namespace vorn
