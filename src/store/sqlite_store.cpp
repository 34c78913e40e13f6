/*
 * Turns result rows into records and holds the single-row lookups built on that. A lookup prepares
 * fixed SQL on the caller's connection, binds one key and hands the statement to a scan function,
 * which yields the first row, errNotFound or the database error. Values are copied into the record
 * before the statement is given back. The column lists in the SQL and the read order here must
 * change together.
 */
#include "store/internal/sqlite_store.h"

#include "store/change_watch.h"

#include "base/text.h"

namespace vorn {

namespace {

std::string selectAccounts(std::string_view where) {
  return "SELECT " + std::string(kAccountColumns) + " FROM accounts " + std::string(where);
}

Result<Account> accountWhere(sqlite::Connection& c, const std::string& sql, auto key) {
  auto s = c.prepare(sql);
  if (!s) return s.error();
  s->bindAll(key);
  return scanAccount(*s);
}

}  // namespace

// Reads by position from column i, in the order of kAccountColumns. A mismatch goes unnoticed,
// because SQLite converts values instead of failing, and fields would just receive their
// neighbour's data. NULL reads as 0 or empty text. Columns after the last one are left to the
// caller; pickCandidates keeps its quota values there.
Account readAccount(const sqlite::Stmt& s, int i) {
  Account a;
  a.id = s.int64(i++);
  a.xcxOpenid = s.text(i++);
  a.openid = s.text(i++);
  a.ownerUserId = s.int64(i++);
  a.userid = s.text(i++);
  a.nickname = s.text(i++);
  a.loginType = s.text(i++);
  a.token = s.text(i++);
  a.msdktoken = s.text(i++);
  a.userKey = s.text(i++);
  a.accessToken = s.text(i++);
  a.gameOpenid = s.text(i++);
  a.gameRoleid = s.text(i++);
  a.gameareaid = s.text(i++);
  a.gameServerid = s.text(i++);
  a.rolesJson = s.text(i++);
  a.remark = s.text(i++);
  a.enabled = s.int64(i++) != 0;
  a.tokenExpiresAt = s.text(i++);
  a.nodeId = s.text(i++);
  a.createdAt = s.int64(i++);
  a.updatedAt = s.int64(i++);
  a.lastLoginAt = s.int64(i++);
  a.tokenInvalidAt = s.int64(i++);
  a.tokenInvalidReason = s.text(i++);
  return a;
}

// Bound to the order of kUserColumns in the same way; note that passwordHash comes before role,
// unlike in the struct.
NodeUser readUser(const sqlite::Stmt& s, int i) {
  NodeUser u;
  u.id = s.int64(i++);
  u.username = s.text(i++);
  u.passwordHash = s.text(i++);
  u.role = s.text(i++);
  u.enabled = s.int64(i++) != 0;
  u.apiToken = s.text(i++);
  u.apiTokenAt = s.int64(i++);
  u.createdAt = s.int64(i++);
  u.lastLoginAt = s.int64(i++);
  u.previousLoginAt = s.int64(i++);
  return u;
}

// Expects a statement already bound and not yet stepped. Further rows are not looked at, so the
// query itself must make the match unique.
Result<Account> scanAccount(sqlite::Stmt& s) {
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return errNotFound();
  return readAccount(s);
}

Result<NodeUser> scanUser(sqlite::Stmt& s) {
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return errNotFound();
  return readUser(s);
}

Result<bool> tableHasColumn(sqlite::Connection& c, std::string_view table, std::string_view column) {
  auto s = c.prepare("SELECT name FROM pragma_table_info(?)");
  if (!s) return s.error();
  s->bind(1, table);
  // SQLite compares column names without regard to case, so both sides are lowered.
  std::string want = text::lower(column);
  for (;;) {
    auto row = s->step();
    if (!row) return row.error();
    if (!*row) return false;
    if (text::lower(s->text(0)) == want) return true;
  }
}

SqliteStore::SqliteStore(std::unique_ptr<sqlite::Pool> pool, Settings s)
    : pool_(std::move(pool)),
      nodeId_(std::move(s.nodeId)),
      policy_(s.quota),
      clock_(s.clock),
      credentials_(s.credentials),
      random_(s.random) {}

// A failed connection, prepare or step ends in the built-in kSchemaVersion, just as a missing row
// does, so callers cannot tell a stored version from the fallback.
std::string SqliteStore::schemaVersion() {
  auto c = conn();
  if (c) {
    auto s = (*c)->prepare("SELECT value FROM meta WHERE key = 'schema_version'");
    if (s) {
      auto row = s->step();
      if (row && *row) return s->text(0);
    }
  }
  return std::string(kSchemaVersion);
}

Result<int64_t> SqliteStore::changeCount() {
  auto c = conn();
  if (!c) return c.error();
  return readChangeCount(**c);
}

// Idle connections close at once and leased ones when they are released; later attempts to acquire
// one fail.
Status SqliteStore::close() {
  pool_->close();
  return {};
}

// Taking the connection rather than leasing one lets a caller inside a transaction see its own
// uncommitted writes.
Result<Account> SqliteStore::accountByID(Conn& c, int64_t id) {
  static const std::string sql = selectAccounts("WHERE id = ?");
  return accountWhere(c, sql, id);
}

Result<Account> SqliteStore::accountByXcx(Conn& c, std::string_view xcx) {
  static const std::string sql = selectAccounts("WHERE xcx_openid = ?");
  return accountWhere(c, sql, xcx);
}

// An empty openid matches nothing and gives errNotFound, even when accounts without an openid
// exist.
Result<Account> SqliteStore::accountByOpenid(Conn& c, std::string_view openid) {
  // The second term lets SQLite use the partial unique index.
  static const std::string sql = selectAccounts("WHERE openid = ? AND openid <> ''");
  return accountWhere(c, sql, openid);
}

Result<NodeUser> SqliteStore::userByID(Conn& c, int64_t id) {
  static const std::string sql = "SELECT " + std::string(kUserColumns) + " FROM node_users WHERE id = ?";
  auto s = c.prepare(sql);
  if (!s) return s.error();
  s->bind(1, id);
  return scanUser(*s);
}

}  // namespace vorn
