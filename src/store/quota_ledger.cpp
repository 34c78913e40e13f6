// The ranklist quota ledger and the random choice of a usable account.
#include <algorithm>

#include "store/internal/sqlite_store.h"

#include "store/change_watch.h"

namespace vorn {

Result<QuotaResult> SqliteStore::quotaStatus(std::string_view key) {
  int64_t now = nowUnix();
  QuotaWindow none;
  auto c = conn();
  if (!c) return c.error();
  auto s = (*c)->prepare(
      "SELECT q.window_start, q.used FROM ranklist_quota q JOIN accounts a ON a.id = q.account_id "
      "WHERE a.xcx_openid = ?");
  if (!s) return s.error();
  s->bind(1, key);
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return policy_.resultOf(key, none, now);
  return policy_.resultOf(key, QuotaWindow{true, s->int64(0), s->int64(1)}, now);
}

namespace {
// QuotaPolicy::count as one statement, so a count is applied whole or not at
// all; without an account no row is produced. ?4 calls at the same moment:
// the first one decides the window, the others only add.
constexpr std::string_view kTakeSQL =
    "INSERT INTO ranklist_quota(account_id, window_start, used, updated_at) "
    "SELECT id, ?1, ?4, ?1 FROM accounts WHERE xcx_openid = ?2 "
    "ON CONFLICT(account_id) DO UPDATE SET "
    "used = CASE WHEN ?1 - window_start >= ?3 THEN ?4 ELSE used + ?4 END, "
    "window_start = CASE WHEN ?1 - window_start >= ?3 THEN ?1 ELSE window_start END, "
    "updated_at = ?1 "
    "RETURNING window_start, used";
}  // namespace

// One count on a connection. The outer Result fails when the statement
// failed (the transaction is then unusable); the inner one is the count.
Result<Result<QuotaResult>> SqliteStore::takeOne(sqlite::Connection& c, std::string_view key, int64_t now,
                                                 int64_t n) {
  auto s = c.prepare(kTakeSQL);
  if (!s) return s.error();
  s->bind(1, now).bind(2, key).bind(3, policy_.window.count()).bind(4, n);
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return Result<QuotaResult>(errNotFound());
  QuotaResult r = policy_.resultOf(key, QuotaWindow{true, s->int64(0), s->int64(1)}, now);
  if (auto st = s->run(); !st) return st.error();
  return Result<QuotaResult>(std::move(r));
}

Result<QuotaResult> SqliteStore::takeQuota(std::string_view key) {
  auto c = conn();
  if (!c) return c.error();
  auto writes = (*c)->lockWrites();
  // The statement's own transaction commits when it runs to its end.
  auto r = takeOne(**c, key, nowUnix());
  if (!r) return r.error();
  return std::move(*r);
}

// Always in one write transaction, so that the counter read at its start
// and end brackets exactly these counts.
Result<CommittedCounts> SqliteStore::commitQuotaCounts(const std::vector<QuotaCount>& counts,
                                                       std::span<const UsageCount> usage) {
  auto c = conn();
  if (!c) return c.error();
  auto tx = sqlite::Transaction::begin(**c, true);
  if (!tx) return tx.error();
  CommittedCounts out;
  auto before = readChangeCount(**c);
  if (!before) return before.error();
  out.results.reserve(counts.size());
  for (const auto& k : counts) {
    auto r = takeOne(**c, k.key, k.now, k.n);
    if (!r) return r.error();
    out.results.push_back(std::move(*r));
  }
  if (usageRetention_.load() > 0 && !usage.empty()) {
    if (auto st = addUsageCounts(**c, usage); !st) return st.error();
  }
  auto after = readChangeCount(**c);
  if (!after) return after.error();
  if (auto st = tx->commit(); !st) return st.error();
  out.before = *before;
  out.after = *after;
  return out;
}

Result<QuotaRows> SqliteStore::quotaRows(int64_t owner_id) {
  auto c = conn();
  if (!c) return c.error();
  static constexpr std::string_view kAll =
      "SELECT a.xcx_openid, q.window_start, q.used FROM accounts a "
      "LEFT JOIN ranklist_quota q ON q.account_id = a.id";
  static constexpr std::string_view kByOwner =
      "SELECT a.xcx_openid, q.window_start, q.used FROM accounts a "
      "LEFT JOIN ranklist_quota q ON q.account_id = a.id WHERE a.owner_user_id = ?";
  auto s = owner_id > 0 ? (*c)->prepare(kByOwner) : (*c)->prepare(kAll);
  if (!s) return s.error();
  if (owner_id > 0) s->bind(1, owner_id);
  QuotaRows rows;
  for (;;) {
    auto row = s->step();
    if (!row) return row.error();
    if (!*row) return rows;
    // A row without a window start reads as untouched.
    int64_t start = s->isNull(1) ? 0 : s->int64(1);
    QuotaWindow w;
    if (start > 0) w = QuotaWindow{true, start, s->int64(2)};
    rows.insert_or_assign(s->text(0), w);
  }
}

Result<QuotaItems> SqliteStore::quotaByOwner(int64_t owner_id) {
  int64_t now = nowUnix();
  auto rows = quotaRows(owner_id);
  if (!rows) return rows.error();
  QuotaItems items;
  for (const auto& [key, w] : *rows) items.insert_or_assign(key, policy_.itemOf(key, w, now));
  return items;
}

namespace {

// kAccountColumns qualified with "a.", for joins where names would clash.
std::string qualifiedAccountColumns() {
  std::string out;
  std::string_view cols = kAccountColumns;
  while (!cols.empty()) {
    size_t comma = cols.find(", ");
    if (!out.empty()) out += ", ";
    out += "a.";
    out += cols.substr(0, comma);
    cols.remove_prefix(comma == std::string_view::npos ? cols.size() : comma + 2);
  }
  return out;
}

int accountColumnCount() { return static_cast<int>(std::count(kAccountColumns.begin(), kAccountColumns.end(), ',')) + 1; }

}  // namespace

Result<std::vector<PickCandidate>> SqliteStore::pickCandidates(int64_t owner_id) {
  static const std::string sql = "SELECT " + qualifiedAccountColumns() +
                                 ", q.account_id IS NOT NULL, q.window_start, q.used FROM accounts a "
                                 "LEFT JOIN ranklist_quota q ON q.account_id = a.id "
                                 "WHERE a.owner_user_id = ?1 AND a.enabled <> 0 AND a.token_invalid_at = 0 "
                                 "ORDER BY a.id";
  static const int quota_col = accountColumnCount();
  auto c = conn();
  if (!c) return c.error();
  auto s = (*c)->prepare(sql);
  if (!s) return s.error();
  s->bind(1, owner_id);
  std::vector<PickCandidate> out;
  for (;;) {
    auto row = s->step();
    if (!row) return row.error();
    if (!*row) return out;
    PickCandidate pc;
    pc.account = readAccount(*s);
    pc.quota.counted = s->int64(quota_col) != 0;
    pc.quota.windowStart = s->int64(quota_col + 1);
    pc.quota.used = s->int64(quota_col + 2);
    out.push_back(std::move(pc));
  }
}

// The candidates in id order, the quota rule over each and one draw, as the
// meter picks from the same rows.
Result<Account> SqliteStore::pickAccount(int64_t owner_id, const std::vector<std::string>& skip) {
  auto cands = pickCandidates(owner_id);
  if (!cands) return cands.error();
  int64_t now = nowUnix();
  std::vector<size_t> fit;
  for (size_t i = 0; i < cands->size(); ++i) {
    const auto& pc = (*cands)[i];
    if (!policy_.pickable(pc.quota, now)) continue;
    if (std::find(skip.begin(), skip.end(), pc.account.xcxOpenid) != skip.end()) continue;
    fit.push_back(i);
  }
  if (fit.empty()) return errNotFound();
  return std::move((*cands)[fit[random_->below(fit.size())]].account);
}

}  // namespace vorn
