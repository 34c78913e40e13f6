#include "store/sqlite_store.h"

#include "base/text.h"

namespace vorn {

namespace {

std::string select_accounts(std::string_view where) {
  return "SELECT " + std::string(kAccountColumns) + " FROM accounts " + std::string(where);
}

Result<Account> account_where(sqlite::Connection& c, const std::string& sql, auto key) {
  auto s = c.prepare(sql);
  if (!s) return s.error();
  s->bind_all(key);
  return scanAccount(*s);
}

}  // namespace

Account readAccount(const sqlite::Stmt& s, int i) {
  Account a;
  a.id = s.int64(i++);
  a.xcx_openid = s.text(i++);
  a.openid = s.text(i++);
  a.owner_user_id = s.int64(i++);
  a.userid = s.text(i++);
  a.nickname = s.text(i++);
  a.login_type = s.text(i++);
  a.token = s.text(i++);
  a.msdktoken = s.text(i++);
  a.user_key = s.text(i++);
  a.access_token = s.text(i++);
  a.game_openid = s.text(i++);
  a.game_roleid = s.text(i++);
  a.gameareaid = s.text(i++);
  a.game_serverid = s.text(i++);
  a.roles_json = s.text(i++);
  a.remark = s.text(i++);
  a.enabled = s.int64(i++) != 0;
  a.token_expires_at = s.text(i++);
  a.node_id = s.text(i++);
  a.created_at = s.int64(i++);
  a.updated_at = s.int64(i++);
  a.last_login_at = s.int64(i++);
  a.token_invalid_at = s.int64(i++);
  a.token_invalid_reason = s.text(i++);
  return a;
}

NodeUser readUser(const sqlite::Stmt& s, int i) {
  NodeUser u;
  u.id = s.int64(i++);
  u.username = s.text(i++);
  u.password_hash = s.text(i++);
  u.role = s.text(i++);
  u.enabled = s.int64(i++) != 0;
  u.api_token = s.text(i++);
  u.api_token_at = s.int64(i++);
  u.created_at = s.int64(i++);
  u.last_login_at = s.int64(i++);
  return u;
}

Result<Account> scanAccount(sqlite::Stmt& s) {
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound();
  return readAccount(s);
}

Result<NodeUser> scanUser(sqlite::Stmt& s) {
  auto row = s.step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound();
  return readUser(s);
}

Result<bool> tableHasColumn(sqlite::Connection& c, std::string_view table, std::string_view column) {
  auto s = c.prepare("SELECT name FROM pragma_table_info(?)");
  if (!s) return s.error();
  s->bind(1, table);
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
      node_id_(std::move(s.node_id)),
      limit_(s.quota_limit),
      window_(s.quota_window),
      clock_(s.clock),
      credentials_(s.credentials),
      random_(s.random) {}

std::string SqliteStore::SchemaVersion() {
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

Result<int64_t> ReadChangeCount(sqlite::Connection& c) {
  static const std::string sql =
      "SELECT CAST(value AS INTEGER) FROM meta WHERE key = '" + std::string(kChangeCountKey) + "'";
  auto s = c.prepare(sql);
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return Error("meta 缺少变更计数");
  return s->int64(0);
}

Result<int64_t> SqliteStore::ChangeCount() {
  auto c = conn();
  if (!c) return c.error();
  return ReadChangeCount(**c);
}

Status SqliteStore::Close() {
  pool_->close();
  return {};
}

Result<Account> SqliteStore::accountByID(Conn& c, int64_t id) {
  static const std::string sql = select_accounts("WHERE id = ?");
  return account_where(c, sql, id);
}

Result<Account> SqliteStore::accountByXcx(Conn& c, std::string_view xcx) {
  static const std::string sql = select_accounts("WHERE xcx_openid = ?");
  return account_where(c, sql, xcx);
}

Result<Account> SqliteStore::accountByOpenid(Conn& c, std::string_view openid) {
  // The second term lets SQLite use the partial unique index.
  static const std::string sql = select_accounts("WHERE openid = ? AND openid <> ''");
  return account_where(c, sql, openid);
}

Result<NodeUser> SqliteStore::userByID(Conn& c, int64_t id) {
  static const std::string sql = "SELECT " + std::string(kUserColumns) + " FROM node_users WHERE id = ?";
  auto s = c.prepare(sql);
  if (!s) return s.error();
  s->bind(1, id);
  return scanUser(*s);
}

}  // namespace vorn
