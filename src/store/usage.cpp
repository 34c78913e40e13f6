/*
 * Call counts are folded into hourly rows and read back as sums. A write is one upsert per
 * non-zero count, inside a savepoint nested in the caller's transaction, so a failed batch can be
 * undone without ending that transaction. Reads build one SELECT whose column order stays fixed
 * while the grouping varies, so a single loop decodes every shape. The store's methods add the
 * connection, the retention check and the interval gate around pruning.
 */
#include "store/usage.h"

#include <ctime>

#include "store/internal/sqlite.h"
#include "store/internal/sqlite_store.h"

namespace vorn {

int64_t usageHourOf(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  // Without a local time the UTC hour serves instead. The double remainder rounds moments before
  // 1970 down as well: -1 gives 3599 and so hour -3600, where a plain remainder would give 0.
  if (localtime_r(&t, &local) == nullptr) return unixSeconds - ((unixSeconds % 3600) + 3600) % 3600;
  return unixSeconds - local.tm_min * 60 - local.tm_sec;
}

std::vector<int64_t> usageHours(int64_t now, int n) {
  std::vector<int64_t> hours(n > 0 ? n : 0);
  int64_t h = usageHourOf(now);
  for (int i = n - 1; i >= 0; --i) {
    hours[i] = h;
    // One second before an hour's start lies in the previous local hour, so the zone's offset is
    // looked up afresh for each step.
    h = usageHourOf(h - 1);
  }
  return hours;
}

namespace {

constexpr std::string_view kAddSQL =
    "INSERT INTO usage_hourly(owner_id, xcx, hour, ok, failed, exhausted, switched) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(owner_id, hour, xcx) DO UPDATE SET ok = ok + excluded.ok, failed = failed + excluded.failed, "
    "exhausted = exhausted + excluded.exhausted, switched = switched + excluded.switched";

Status addAll(sqlite::Connection& c, std::span<const UsageCount> counts) {
  for (const auto& u : counts) {
    if (u.ok == 0 && u.failed == 0 && u.exhausted == 0 && u.switched == 0) continue;
    auto s = c.prepare(kAddSQL);
    if (!s) return s.error();
    s->bindAll(u.ownerId, u.xcx, u.hour, u.ok, u.failed, u.exhausted, u.switched);
    if (auto st = s->run(); !st) return st;
  }
  return {};
}

// Each shape yields three key columns and then four sums, with constants in place of unused keys.
// GROUP BY also means that an empty range gives no row, where bare sums would give one row of
// NULLs.
std::string selectSQL(const UsageQuery& q, UsageGroup g) {
  static constexpr std::string_view kSums = "SUM(ok), SUM(failed), SUM(exhausted), SUM(switched)";
  std::string keys, group;
  switch (g) {
    case UsageGroup::Hour:
      keys = "0, '', hour";
      group = " GROUP BY hour ORDER BY hour";
      break;
    case UsageGroup::Account:
      keys = "owner_id, xcx, 0";
      group = " GROUP BY owner_id, xcx ORDER BY owner_id, xcx";
      break;
    case UsageGroup::Owner:
      keys = "owner_id, '', 0";
      group = " GROUP BY owner_id ORDER BY owner_id";
      break;
    case UsageGroup::HourAccount:
      keys = "owner_id, xcx, hour";
      group = " GROUP BY hour, owner_id, xcx ORDER BY hour, owner_id, xcx";
      break;
  }
  std::string sql = "SELECT " + keys + ", " + std::string(kSums) + " FROM usage_hourly WHERE hour >= ?1 AND hour < ?2";
  // The numbers are fixed positions: with only xcx set, its parameter is still index 4.
  if (q.ownerId > 0) sql += " AND owner_id = ?3";
  if (q.xcx) sql += " AND xcx = ?4";
  return sql + group;
}

}  // namespace

Status addUsageCounts(sqlite::Connection& c, std::span<const UsageCount> counts) {
  if (auto st = c.exec("SAVEPOINT usage_add"); !st) return st.error().wrap("写入用量失败: ");
  auto st = addAll(c, counts);
  // ROLLBACK TO undoes the rows but leaves the savepoint open, so a RELEASE must follow it.
  if (!st) {
    (void)c.exec("ROLLBACK TO usage_add");
    (void)c.exec("RELEASE usage_add");
    return st.error().wrap("写入用量失败: ");
  }
  if (auto rel = c.exec("RELEASE usage_add"); !rel) return rel.error().wrap("写入用量失败: ");
  return {};
}

Result<std::vector<UsageCount>> readUsage(sqlite::Connection& c, const UsageQuery& q, UsageGroup g) {
  auto s = c.prepare(selectSQL(q, g));
  if (!s) return s.error();
  s->bind(1, q.from).bind(2, q.to);
  // These conditions must match those in selectSQL, or a bind would name a parameter the statement
  // lacks.
  if (q.ownerId > 0) s->bind(3, q.ownerId);
  if (q.xcx) s->bind(4, *q.xcx);
  std::vector<UsageCount> out;
  for (;;) {
    auto row = s->step();
    if (!row) return row.error();
    if (!*row) return out;
    UsageCount u;
    u.ownerId = s->int64(0);
    u.xcx = s->text(1);
    u.hour = s->int64(2);
    u.ok = s->int64(3);
    u.failed = s->int64(4);
    u.exhausted = s->int64(5);
    u.switched = s->int64(6);
    out.push_back(std::move(u));
  }
}

Result<int64_t> deleteUsageBefore(sqlite::Connection& c, int64_t cutoff) {
  auto s = c.prepare("DELETE FROM usage_hourly WHERE hour <= ?1");
  if (!s) return s.error();
  // Rows hold the start of an hour, so its end is 3600 later: with cutoff 7200, hour 3600 goes and
  // hour 7200 stays.
  s->bind(1, cutoff - 3600);
  if (auto st = s->run(); !st) return st.error();
  return c.changes();
}

}  // namespace vorn

// ---- the store's side ----

namespace vorn {

Status SqliteStore::recordUsage(std::span<const UsageCount> counts) {
  if (usageRetention_.load() <= 0 || counts.empty()) return {};
  auto c = conn();
  if (!c) return c.error();
  auto tx = sqlite::Transaction::begin(**c, true);
  if (!tx) return tx.error();
  if (auto st = addUsageCounts(**c, counts); !st) return st;
  return tx->commit();
}

Result<std::vector<UsageCount>> SqliteStore::readUsage(const UsageQuery& q, UsageGroup g) {
  auto c = conn();
  if (!c) return c.error();
  return vorn::readUsage(**c, q, g);
}

// A retention of 0 keeps nothing, not even the current hour.
Result<int64_t> SqliteStore::pruneUsage() {
  int64_t now = nowUnix();
  int64_t last = usagePrunedAt_.load();
  if (last != 0 && now - last < std::chrono::seconds(kUsagePruneEvery).count()) return int64_t{0};
  // Of several callers that read the same last time, one wins the exchange and prunes. The time is
  // set before the delete, so a failed prune also waits out the interval.
  if (!usagePrunedAt_.compare_exchange_strong(last, now)) return int64_t{0};
  int64_t keep = usageRetention_.load();
  auto c = conn();
  if (!c) return c.error();
  auto writes = (*c)->lockWrites();
  // With nothing to keep, the cutoff less its 3600 is now, which takes in the current hour's
  // start.
  return deleteUsageBefore(**c, keep > 0 ? now - keep : now + 3600);
}

}  // namespace vorn
