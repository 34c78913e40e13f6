/*
 * Applies the per-account window rule to ledger rows and turns the outcome into results, listing
 * lines and sorted snapshots. Callers pass the moment in and own the rows, so nothing here keeps
 * state between calls. Counting changes a row; the other steps only read it, and a listing line is
 * built from the same result a single lookup gives.
 */
#include "store/quota.h"

#include <algorithm>

#include "base/timefmt.h"
#include "store/store.h"

namespace vorn {

QuotaPolicy QuotaPolicy::of(int64_t limit, std::chrono::nanoseconds window) {
  QuotaPolicy p;
  p.limit = limit < 1 ? kDefaultQuotaLimit : limit;
  // The cast drops fractions before the check: 1500 ms becomes 1 s, while 999 ms becomes 0 and so
  // falls back to the default.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(window);
  p.window = secs.count() < 1 ? std::chrono::seconds(kDefaultQuotaWindow) : secs;
  return p;
}

std::string QuotaPolicy::windowText() const { return vorn::windowText(window); }

void QuotaPolicy::count(QuotaWindow& w, int64_t now, int64_t n) const {
  // With a 3600 s window begun at 1000, a call at 4599 still adds to it; one at 4600 starts
  // afresh, replacing the old total with n.
  if (!live(w, now)) {
    w.counted = true;
    w.windowStart = now;
    w.used = n;
  } else {
    w.used += n;
  }
}

QuotaResult QuotaPolicy::resultOf(std::string_view key, const QuotaWindow& w, int64_t now) const {
  QuotaResult r;
  r.key = std::string(key);
  r.limit = limit;
  r.remaining = limit;
  // An expired row still holds its old numbers, so leaving here keeps them out of the result.
  if (!live(w, now)) return r;
  r.used = w.used;
  // Counting never refuses, so used can pass the limit: 103 of 100 gives remaining 0 and
  // exhausted.
  r.remaining = std::max<int64_t>(limit - w.used, 0);
  r.exhausted = limit - w.used <= 0;
  r.windowStart = w.windowStart;
  r.resetAt = resetAt(w);
  return r;
}

QuotaItem QuotaPolicy::itemOf(std::string_view key, const QuotaWindow& w, int64_t now) const {
  QuotaResult r = resultOf(key, w, now);
  QuotaItem it;
  it.key = std::move(r.key);
  it.limit = r.limit;
  it.used = r.used;
  it.remaining = r.remaining;
  it.exhausted = r.exhausted;
  it.windowStart = formatReset(r.windowStart);
  it.resetAt = formatReset(r.resetAt);
  it.resetUnix = resetUnix(r.resetAt);
  return it;
}

Result<QuotaSnapshot> snapshotOf(QuotaRepo& repo, const QuotaPolicy& policy, int64_t owner_id) {
  auto items = repo.quotaByOwner(owner_id);
  if (!items) return items.error();
  return snapshotOf(std::move(*items), policy);
}

QuotaSnapshot snapshotOf(QuotaItems items, const QuotaPolicy& policy) {
  QuotaSnapshot snap;
  snap.limit = policy.limit;
  snap.window = policy.window;
  snap.items.reserve(items.size());
  for (auto& [key, it] : items) {
    QuotaItem q = std::move(it);
    q.limit = policy.limit;
    if (q.remaining <= 0) q.exhausted = true;
    snap.usedTotal += q.used;
    if (q.exhausted) ++snap.exhaustedCount;
    // Zero means no reset found yet, so resets of 0, 500 and 300 yield 300.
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
  // The largest unit that divides evenly wins: 5400 s reads as 90 minutes, 90 s as 90 seconds.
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

}  // namespace vorn
