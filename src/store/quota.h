// The ranklist quota: per-account results and listing items, the quota
// policy, and its helpers.
// Moments are Unix seconds; 0 stands for "no moment".
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/records.h"

namespace vorn {

class QuotaRepo;

inline constexpr int64_t kDefaultQuotaLimit = 100;
inline constexpr std::chrono::seconds kDefaultQuotaWindow = std::chrono::hours(1);

// One account's quota at one moment.
struct QuotaResult {
  std::string key;  // device number
  int64_t limit = 0;
  int64_t used = 0;       // calls in the live window; 0 when none
  int64_t remaining = 0;  // limit - used, never below 0
  bool exhausted = false;
  int64_t windowStart = 0;  // live window's start; 0 when none (never in JSON)
  int64_t resetAt = 0;      // windowStart + window; 0 when none (never in JSON)
};

// key, limit, used, remaining, exhausted.
void toJson(json::Writer& w, const QuotaResult& r);

// One account's line in listings.
struct QuotaItem {
  std::string key;
  int64_t used = 0;
  int64_t limit = 0;
  int64_t remaining = 0;
  bool exhausted = false;
  std::string windowStart;  // RFC 3339, local offset; empty when none
  std::string resetAt;      // same form; empty when none
  int64_t resetUnix = 0;    // 0 when none
};

// key, used, limit, remaining, exhausted; windowStart, resetAt and
// resetUnix only when set.
void toJson(json::Writer& w, const QuotaItem& q);

using QuotaItems = std::map<std::string, QuotaItem, std::less<>>;

// The quota of every account of one owner, or of the whole node.
struct QuotaSnapshot {
  std::vector<QuotaItem> items;  // by used, largest first, then by key
  int64_t limit = 0;
  std::chrono::seconds window{0};
  int64_t usedTotal = 0;
  int64_t exhaustedCount = 0;
  int64_t nextReset = 0;  // earliest reset among the items; 0 when none
};

// The quota policy, defined once: calls per account per window. The store
// applies it in its SQL, the meter in memory.
struct QuotaPolicy {
  int64_t limit = kDefaultQuotaLimit;
  std::chrono::seconds window = kDefaultQuotaWindow;

  // A limit below 1 becomes 100, a window under a second one hour.
  static QuotaPolicy of(int64_t limit, std::chrono::nanoseconds window = kDefaultQuotaWindow);
  std::string windowText() const;
};

// Every account of one owner (all for 0 or less) in the snapshot's order,
// with the policy's limit and totals.
Result<QuotaSnapshot> snapshotOf(QuotaRepo& repo, const QuotaPolicy& policy, int64_t owner_id);

// "1 小时", "90 分钟", "45 秒"; 0 or less counts as one hour.
std::string windowText(std::chrono::nanoseconds d);

// The item for key with the given limit; the untouched item when absent.
QuotaItem quotaItemOf(const QuotaItems& items, std::string_view key, int64_t limit);

// RFC 3339 with the local offset; empty for no moment.
std::string formatReset(int64_t unix_seconds);
// Unix seconds; 0 for no moment.
inline int64_t resetUnix(int64_t unix_seconds) { return unix_seconds > 0 ? unix_seconds : 0; }

// accounts, enabled, usedTotal, remaining_total, exhausted, nextReset,
// next_reset_unix.
boost::json::object quotaSummary(const std::vector<Account>& accounts, const QuotaItems& items, int64_t limit);

}  // namespace vorn
