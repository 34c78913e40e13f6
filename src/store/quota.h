// The ranklist quota: per-account results and listing items, the quota
// policy, and its helpers.
// Moments are Unix seconds; 0 stands for "no moment".
#pragma once


#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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

// One account's ledger row as the rule reads it.
struct QuotaWindow {
  bool counted = false;  // a row exists
  int64_t windowStart = 0;
  int64_t used = 0;
};

using QuotaRows = std::map<std::string, QuotaWindow, std::less<>>;

// The quota rule, written once: calls per account per window, windows not
// aligned to the clock. The store applies it to its rows, the meter to the
// rows it keeps in memory.
struct QuotaPolicy {
  int64_t limit = kDefaultQuotaLimit;
  std::chrono::seconds window = kDefaultQuotaWindow;

  // A limit below 1 becomes 100, a window under a second one hour.
  static QuotaPolicy of(int64_t limit, std::chrono::nanoseconds window = kDefaultQuotaWindow);
  std::string windowText() const;

  // The row's window is live at now: begun less than a window ago.
  bool live(const QuotaWindow& w, int64_t now) const { return w.counted && now - w.windowStart < window.count(); }
  // Calls counted in the live window; 0 when there is none.
  int64_t usedAt(const QuotaWindow& w, int64_t now) const { return live(w, now) ? w.used : 0; }
  // The end of the row's window (meaningful while it is live).
  int64_t resetAt(const QuotaWindow& w) const { return w.windowStart + window.count(); }
  // n calls counted at now: the first call after a window is over opens the
  // next one. Never refuses (refusing is the caller's decision).
  void count(QuotaWindow& w, int64_t now, int64_t n) const;
  // The account's quota at now; the untouched result when no window is live.
  QuotaResult resultOf(std::string_view key, const QuotaWindow& w, int64_t now) const;
  // The same as a listing line, moments as text.
  QuotaItem itemOf(std::string_view key, const QuotaWindow& w, int64_t now) const;
  // One more call may start at now while `reserved` others are in flight.
  bool pickable(const QuotaWindow& w, int64_t now, int64_t reserved = 0) const {
    return usedAt(w, now) + reserved < limit;
  }
};

// Every account of one owner (all for 0 or less) in the snapshot's order,
// with the policy's limit and totals.
Result<QuotaSnapshot> snapshotOf(QuotaRepo& repo, const QuotaPolicy& policy, int64_t owner_id);
QuotaSnapshot snapshotOf(QuotaItems items, const QuotaPolicy& policy);

// "1 小时", "90 分钟", "45 秒"; 0 or less counts as one hour.
std::string windowText(std::chrono::nanoseconds d);

// The item for key with the given limit; the untouched item when absent.
QuotaItem quotaItemOf(const QuotaItems& items, std::string_view key, int64_t limit);

// RFC 3339 with the local offset; empty for no moment.
std::string formatReset(int64_t unix_seconds);
// Unix seconds; 0 for no moment.
inline int64_t resetUnix(int64_t unix_seconds) { return unix_seconds > 0 ? unix_seconds : 0; }

}  // namespace vorn
