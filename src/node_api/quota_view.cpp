/*
 * Turns quota figures into JSON: one writer each for a single result and a single item, and a
 * summary folded over a list of accounts. The summary finds each account's item in the map by its
 * xcxOpenid, so its totals cover just the accounts passed in, whatever else the map holds.
 */
#include "node_api/quota_view.h"

namespace vorn {

void toJson(json::Writer& w, const QuotaResult& r) {
  w.beginObject();
  w.field("key", r.key);
  w.field("limit", r.limit);
  w.field("used", r.used);
  w.field("remaining", r.remaining);
  w.field("exhausted", r.exhausted);
  w.endObject();
}

void toJson(json::Writer& w, const QuotaItem& q) {
  w.beginObject();
  w.field("key", q.key);
  w.field("used", q.used);
  w.field("limit", q.limit);
  w.field("remaining", q.remaining);
  w.field("exhausted", q.exhausted);
  if (!q.windowStart.empty()) w.field("window_start", q.windowStart);
  if (!q.resetAt.empty()) w.field("reset_at", q.resetAt);
  if (q.resetUnix != 0) w.field("reset_unix", q.resetUnix);
  w.endObject();
}

boost::json::object quotaSummary(const std::vector<Account>& accounts, const QuotaItems& items, int64_t limit) {
  int64_t enabled = 0, used = 0, remaining = 0, exhausted = 0, next = 0;
  for (const auto& a : accounts) {
    // Gates this one count; disabled accounts still add to the used, remaining and exhausted
    // totals.
    if (a.enabled) ++enabled;
    QuotaItem q = quotaItemOf(items, a.xcxOpenid, limit);
    used += q.used;
    remaining += q.remaining;
    if (q.exhausted) ++exhausted;
    // Keeps the earliest reset, with 0 meaning none found yet: items resetting at 0, 500 and 300
    // take next through 0, 500 and 300.
    if (q.resetUnix > 0 && (next == 0 || q.resetUnix < next)) next = q.resetUnix;
  }
  boost::json::object o;
  o["accounts"] = static_cast<int64_t>(accounts.size());
  o["enabled"] = enabled;
  o["used_total"] = used;
  o["remaining_total"] = remaining;
  o["exhausted"] = exhausted;
  o["next_reset"] = formatReset(next);
  o["next_reset_unix"] = next;
  return o;
}

}  // namespace vorn
