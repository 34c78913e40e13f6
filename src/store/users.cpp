// Node users and page sessions.
#include "base/config.h"
#include "base/text.h"
#include "store/internal/sqlite_store.h"
#include "base/token_gen.h"

namespace vorn {

namespace {

// One write of a user row: the values, then the id last. NotFound when no
// row has the id.
template <class... A>
Status updateUser(sqlite::Connection& c, std::string_view sql, const A&... args) {
  auto s = c.prepare(sql);
  if (!s) return s.error();
  s->bindAll(args...);
  if (auto st = s->run(); !st) return st;
  // SQLite counts matched rows even when the new value equals the old, so setting a role a user
  // already has is not taken for a missing user.
  if (c.changes() == 0) return errNotFound();
  return {};
}

}  // namespace

// Rules and hashing run before a connection is taken: bcrypt is slow and
// must not hold one of the four connections.
Result<NodeUser> SqliteStore::createUser(std::string_view name_in, std::string_view password, std::string_view role_in) {
  const CredentialPolicy* rules = credentials_;
  if (rules == nullptr) return Error("用户凭据规则未配置");
  // Rules and storage both see the trimmed name, and getUserByName trims its argument the same
  // way, so outer spaces never tell two names apart.
  std::string name(text::trim(name_in));
  if (auto st = rules->validateUsername(name); !st) return st.error();
  if (auto st = rules->validatePassword(password); !st) return st.error();
  auto role = rules->normalizeRole(role_in);
  if (!role) return role.error();
  auto hash = rules->hashPassword(password);
  if (!hash) return hash.error();
  int64_t now = nowUnix();
  auto token = newAPIToken();
  if (!token) return token.error();

  auto c = requestConn();
  if (!c) return c.error();
  auto s = (*c)->prepare(
      "INSERT INTO node_users(username, password_hash, role, enabled, api_token, api_token_at, created_at) "
      "VALUES(?, ?, ?, 1, ?, ?, ?)");
  if (!s) return s.error();
  // The two times are api_token_at and created_at: a new user's token is as old as the user.
  s->bindAll(name, *hash, *role, *token, now, now);
  if (auto st = s->run(); !st) {
    // No lookup comes before the insert; the database's own uniqueness check decides, which leaves
    // no gap for a second create to slip into.
    if (isUniqueViolation(st.error())) return kindError(ErrKind::Conflict, fmt::format("用户名 {} 已存在", name));
    return st.error();
  }
  // The last row id belongs to the connection, so the new user must be read back on the one that
  // inserted it.
  return userByID(**c, (*c)->lastInsertRowid());
}

Result<NodeUser> SqliteStore::getUserByName(std::string_view name) {
  static const std::string sql = "SELECT " + std::string(kUserColumns) + " FROM node_users WHERE username = ?";
  auto c = requestConn();
  if (!c) return c.error();
  auto s = (*c)->prepare(sql);
  if (!s) return s.error();
  s->bind(1, text::trim(name));
  return scanUser(*s);
}

Result<NodeUser> SqliteStore::getUserByID(int64_t id) {
  auto c = requestConn();
  if (!c) return c.error();
  return userByID(**c, id);
}

Result<NodeUser> SqliteStore::getUserByToken(std::string_view token_in) {
  std::string_view token = text::trim(token_in);
  // A blank token ends here, before a connection is taken. The query leaves out disabled users
  // too, so their tokens look the same as unknown ones.
  if (token.empty()) return errNotFound();
  // "apiToken <> ''" lets SQLite use the partial unique index.
  static const std::string sql = "SELECT " + std::string(kUserColumns) +
                                 " FROM node_users WHERE api_token = ? AND api_token <> '' AND enabled <> 0";
  auto c = requestConn();
  if (!c) return c.error();
  auto s = (*c)->prepare(sql);
  if (!s) return s.error();
  s->bind(1, token);
  return scanUser(*s);
}

Result<std::vector<NodeUser>> SqliteStore::listUsers() {
  static const std::string sql = "SELECT " + std::string(kUserColumns) + " FROM node_users ORDER BY id ASC";
  auto c = requestConn();
  if (!c) return c.error();
  auto s = (*c)->prepare(sql);
  if (!s) return s.error();
  std::vector<NodeUser> out;
  for (;;) {
    auto row = s->step();
    // An error midway drops the users already read: the caller gets the full list or an error, not
    // a part of it.
    if (!row) return row.error();
    if (!*row) return out;
    out.push_back(readUser(*s));
  }
}

Result<int64_t> SqliteStore::countUsers() {
  auto c = requestConn();
  if (!c) return c.error();
  auto s = (*c)->prepare("SELECT COUNT(*) FROM node_users");
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  return *row ? s->int64(0) : 0;
}

// The enabled admin with the lowest id: if admins 3, 5 and 9 exist and 3 is disabled, the answer
// is 5. NotFound when no admin is enabled.
Result<int64_t> SqliteStore::adminUserID() {
  auto c = requestConn();
  if (!c) return c.error();
  auto s = (*c)->prepare("SELECT id FROM node_users WHERE role = 'admin' AND enabled <> 0 ORDER BY id ASC LIMIT 1");
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return errNotFound();
  return s->int64(0);
}

// Checks and hashes before taking a connection, as createUser does. Sessions are left alone here;
// a caller that wants them ended does so afterwards, as apiChangePassword does.
Status SqliteStore::setUserPassword(int64_t id, std::string_view password) {
  const CredentialPolicy* rules = credentials_;
  if (rules == nullptr) return Error("用户凭据规则未配置");
  if (auto st = rules->validatePassword(password); !st) return st;
  auto hash = rules->hashPassword(password);
  if (!hash) return hash.error();
  auto c = requestConn();
  if (!c) return c.error();
  return updateUser(**c, "UPDATE node_users SET password_hash = ? WHERE id = ?", *hash, id);
}

Status SqliteStore::setUserRole(int64_t id, std::string_view role_in) {
  const CredentialPolicy* rules = credentials_;
  if (rules == nullptr) return Error("用户凭据规则未配置");
  auto role = rules->normalizeRole(role_in);
  if (!role) return role.error();
  auto c = requestConn();
  if (!c) return c.error();
  return updateUser(**c, "UPDATE node_users SET role = ? WHERE id = ?", *role, id);
}

// Sessions and the token are kept. Both sessionUser and getUserByToken read the flag at each
// lookup, so disabling works from the next request on, and enabling again revives sessions that
// have not expired.
Status SqliteStore::setUserEnabled(int64_t id, bool enabled) {
  auto c = requestConn();
  if (!c) return c.error();
  return updateUser(**c, "UPDATE node_users SET enabled = ? WHERE id = ?", enabled, id);
}

// An unknown id is not an error here, unlike in the updates above: the result is false.
Result<bool> SqliteStore::deleteUser(int64_t id) {
  auto c = requestConn();
  if (!c) return c.error();
  auto s = (*c)->prepare("DELETE FROM node_users WHERE id = ?");
  if (!s) return s.error();
  s->bind(1, id);
  if (auto st = s->run(); !st) return st.error();
  return (*c)->changes() > 0;
}

Result<NodeUser> SqliteStore::resetUserToken(int64_t id) {
  auto token = newAPIToken();
  if (!token) return token.error();
  auto c = requestConn();
  if (!c) return c.error();
  // Token and time change in one statement, so the old token stops matching at the moment the new
  // one starts to.
  if (auto st = updateUser(**c, "UPDATE node_users SET api_token = ?, api_token_at = ? WHERE id = ?", *token,
                            nowUnix(), id);
      !st)
    return st.error();
  return userByID(**c, id);
}

Status SqliteStore::touchUserLogin(int64_t id) {
  auto c = requestConn();
  if (!c) return c.error();
  // SQL reads the right-hand sides from the row as it was, so the order of the assignments does
  // not matter: with a last login of 100 and now 200, the row ends with previous 100 and last 200.
  // An unknown id passes without an error.
  auto s = (*c)->prepare("UPDATE node_users SET previous_login_at = last_login_at, last_login_at = ? WHERE id = ?");
  if (!s) return s.error();
  s->bindAll(nowUnix(), id);
  return s->run();
}

// ---- page sessions ----

Status SqliteStore::createSession(std::string_view hash, int64_t user_id, std::chrono::nanoseconds lifetime) {
  if (hash.empty()) return Error("会话令牌为空");
  int64_t now = nowUnix();
  // Zero or a negative lifetime means the default. Fractions are cut off: 1.9 seconds becomes 1,
  // and less than one second becomes 0, a session that sessionUser already treats as expired.
  int64_t secs = lifetime.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()
                                      : std::chrono::duration_cast<std::chrono::seconds>(kDefaultSessionTTL).count();
  auto c = requestConn();
  if (!c) return c.error();
  auto s = (*c)->prepare(
      "INSERT INTO node_sessions(token_hash, user_id, created_at, expires_at, last_seen) VALUES(?, ?, ?, ?, ?)");
  if (!s) return s.error();
  s->bindAll(hash, user_id, now, now + secs, now);
  return s->run();
}

// Finds the user of a live session and notes the visit. An unknown and an expired session both
// give NotFound, while a live session of a disabled user gives Forbidden and keeps its row.
Result<NodeUser> SqliteStore::sessionUser(std::string_view hash) {
  if (hash.empty()) return errNotFound();
  // The user columns in their reading order, then the expiry.
  static constexpr std::string_view sql =
      "SELECT u.id, u.username, u.password_hash, u.role, u.enabled, u.api_token, u.api_token_at, u.created_at, "
      "u.last_login_at, u.previous_login_at, s.expires_at FROM node_sessions s JOIN node_users u ON u.id = s.user_id "
      "WHERE s.token_hash = ?";
  int64_t now = nowUnix();
  auto c = requestConn();
  if (!c) return c.error();
  NodeUser user;
  // What the SELECT yields is copied out of the block below, whose end disposes of the statement
  // before the same connection writes to node_sessions.
  int64_t expires_at = 0;
  {
    auto s = (*c)->prepare(sql);
    if (!s) return s.error();
    s->bind(1, hash);
    auto row = s->step();
    if (!row) return row.error();
    if (!*row) return errNotFound();
    user = readUser(*s);
    // Columns count from 0, so the count of user columns is also the index of the expiry right
    // after them. A column added to the user's reading order must be added to this SELECT at the
    // same place.
    expires_at = s->int64(kUserColumnCount);
  }
  // A session ends at its expiry second, not after it: with expires_at 1000 it is valid at 999 and
  // gone at 1000. cleanupSessions uses the matching <=.
  if (now < expires_at) {
    if (!user.enabled) return kindError(ErrKind::Forbidden, "该账号已被停用");
    if (auto s = (*c)->prepare("UPDATE node_sessions SET last_seen = ? WHERE token_hash = ?"); s) {
      s->bindAll(now, hash);
      (void)s->run();  // a missed last_seen does not fail the request
    }
    return user;
  }
  if (auto s = (*c)->prepare("DELETE FROM node_sessions WHERE token_hash = ?"); s) {
    s->bind(1, hash);
    (void)s->run();  // the next lookup or the hourly sweep retries
  }
  return errNotFound();
}

Result<bool> SqliteStore::deleteSession(std::string_view hash) {
  auto c = requestConn();
  if (!c) return c.error();
  auto s = (*c)->prepare("DELETE FROM node_sessions WHERE token_hash = ?");
  if (!s) return s.error();
  s->bind(1, hash);
  if (auto st = s->run(); !st) return st.error();
  return (*c)->changes() > 0;
}

Result<int64_t> SqliteStore::deleteUserSessions(int64_t user_id, std::string_view keep_hash) {
  auto c = conn();
  if (!c) return c.error();
  // Ends the user's sessions but for the one with keep_hash: of three sessions with one kept, two
  // are deleted and 2 is returned.
  auto s = (*c)->prepare("DELETE FROM node_sessions WHERE user_id = ? AND token_hash <> ?");
  if (!s) return s.error();
  s->bindAll(user_id, keep_hash);
  if (auto st = s->run(); !st) return st.error();
  return (*c)->changes();
}

Result<int64_t> SqliteStore::cleanupSessions() {
  int64_t now = nowUnix();
  auto c = requestConn();
  if (!c) return c.error();
  auto s = (*c)->prepare("DELETE FROM node_sessions WHERE expires_at <= ?");
  if (!s) return s.error();
  s->bind(1, now);
  if (auto st = s->run(); !st) return st.error();
  return (*c)->changes();
}

}  // namespace vorn
