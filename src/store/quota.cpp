#include "store/quota.h"

#include <algorithm>

#include "base/timefmt.h"
#include "store/store.h"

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

QuotaPolicy QuotaPolicy::of(int64_t limit, std::chrono::nanoseconds window) {
  QuotaPolicy p;
  p.limit = limit < 1 ? kDefaultQuotaLimit : limit;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(window);
  p.window = secs.count() < 1 ? std::chrono::seconds(kDefaultQuotaWindow) : secs;
  return p;
}

std::string QuotaPolicy::windowText() const { return vorn::windowText(window); }

Result<QuotaSnapshot> snapshotOf(QuotaRepo& repo, const QuotaPolicy& policy, int64_t owner_id) {
  auto items = repo.quotaByOwner(owner_id);
  if (!items) return items.error();
  QuotaSnapshot snap;
  snap.limit = policy.limit;
  snap.window = policy.window;
  snap.items.reserve(items->size());
  for (auto& [key, it] : *items) {
    QuotaItem q = std::move(it);
    q.limit = policy.limit;
    if (q.remaining <= 0) q.exhausted = true;
    snap.usedTotal += q.used;
    if (q.exhausted) ++snap.exhaustedCount;
    if (q.resetUnix > 0 && (snap.nextReset == 0 || q.resetUnix < snap.nextReset)) snap.nextReset = q.resetUnix;
    snap.items.push_back(std::move(q));
  }
  std::sort(snap.items.begin(), snap.items.end(), [](const QuotaItem& a, const QuotaItem& b) {
    if (a.used != b.used) return a.used > b.used;
    return a.key < b.key;
  });
  return snap;
}

std::string windowText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d <= nanoseconds::zero()) d = hours(1);
  if (d % hours(1) == nanoseconds::zero()) return std::to_string(duration_cast<hours>(d).count()) + " 小时";
  if (d % minutes(1) == nanoseconds::zero()) return std::to_string(duration_cast<minutes>(d).count()) + " 分钟";
  return std::to_string(duration_cast<seconds>(d).count()) + " 秒";
}

QuotaItem quotaItemOf(const QuotaItems& items, std::string_view key, int64_t limit) {
  auto it = items.find(key);
  if (it != items.end()) {
    QuotaItem q = it->second;
    q.limit = limit;
    return q;
  }
  QuotaItem q;
  q.key = std::string(key);
  q.limit = limit;
  q.remaining = limit;
  return q;
}

std::string formatReset(int64_t unix_seconds) { return unix_seconds > 0 ? rfc3339Local(unix_seconds) : std::string(); }

boost::json::object quotaSummary(const std::vector<Account>& accounts, const QuotaItems& items, int64_t limit) {
  int64_t enabled = 0, used = 0, remaining = 0, exhausted = 0, next = 0;
  for (const auto& a : accounts) {
    if (a.enabled) ++enabled;
    QuotaItem q = quotaItemOf(items, a.xcxOpenid, limit);
    used += q.used;
    remaining += q.remaining;
    if (q.exhausted) ++exhausted;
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
