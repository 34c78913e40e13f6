// Account reads, deletion, the invalid-token mark and the three writes.
#include <variant>

#include "base/mask.h"
#include "base/text.h"
#include "base/logging.h"
#include "store/internal/sqlite_store.h"

namespace vorn {

namespace {

// Tells "no such row" from a failed read: upsertAccount and mergeAccount go on to an insert after
// the first and return the second.
bool isNotFound(const Error& e) { return e.is(ErrKind::NotFound); }

// Blank roles are stored as an empty list.
std::string rolesRule(std::string_view roles) {
  // Trimming serves the test only: "  " becomes "[]", while other text is stored as it came, outer
  // spaces included.
  return text::trim(roles).empty() ? std::string("[]") : std::string(roles);
}

// The incoming value unless it is empty.
const std::string& filled(const std::string& incoming, const std::string& stored) {
  // Returns a reference to one of its arguments, so both must outlive its use. Only a zero-length
  // value counts as empty; a single space replaces the stored text.
  return incoming.empty() ? stored : incoming;
}

// A unique violation on a write becomes a conflict carrying the database's
// message; anything else passes unchanged.
Error writeError(const Error& e) {
  return isUniqueViolation(e) ? kindError(ErrKind::Conflict, e.text()) : e;
}

Error notYours() { return kindError(ErrKind::Forbidden, "该账号属于其他节点用户"); }

}  // namespace

// Works on the caller's connection, so deleteAccount and updateAccount check the owner on the
// connection they then write with. An owner_id of 0 or less skips the owner check.
Result<Account> SqliteStore::getAccount(Conn& c, int64_t owner_id, std::string_view xcx) {
  auto acc = accountByXcx(c, xcx);
  if (!acc) return acc.error();
  // The row is looked up first, so a missing account gives the lookup's error. For an account of
  // user 9, owner_id 7 is refused, while 9 and 0 both get it.
  if (owner_id > 0 && acc->ownerUserId != owner_id) return notYours();
  return acc;
}

Result<Account> SqliteStore::getAccount(int64_t owner_id, std::string_view xcx) {
  auto c = requestConn();
  if (!c) return c.error();
  return getAccount(**c, owner_id, xcx);
}

// The placeholders are numbered so that each value keeps its index whichever fragments are added;
// ?2 appears up to six times and is bound once. Each bind below must repeat the condition that
// added its fragment: an unbound ?1 or ?2 is NULL and matches no row.
Result<std::vector<Account>> SqliteStore::listAccounts(const ListFilter& f) {
  // Only fixed fragments make up the text; every value is bound.
  std::string sql = "SELECT " + std::string(kAccountColumns) + " FROM accounts WHERE 1 = 1";
  std::string_view keyword = text::trim(f.keyword);
  keyword = keyword.substr(0, prefixBytes(keyword, kKeywordMaxChars));
  std::string pattern;
  if (f.ownerUserId > 0) sql += " AND owner_user_id = ?1";
  if (f.onlyEnabled) sql += " AND enabled = 1";
  if (!keyword.empty()) {
    // "%" and "_" in the keyword stay wildcards, as LIKE users expect.
    pattern = "%" + std::string(keyword) + "%";
    // the device number too: the cards show it as UID
    sql += " AND (nickname LIKE ?2 OR remark LIKE ?2 OR userid LIKE ?2 OR game_roleid LIKE ?2 OR xcx_openid LIKE ?2";
    // across all owners the cards name the owner, so the keyword finds it
    if (f.ownerUserId <= 0) sql += " OR owner_user_id IN (SELECT id FROM node_users WHERE username LIKE ?2)";
    // Closes the group of ORs. AND binds tighter than OR, so without the parentheses a match on
    // the remark would bring in other owners' rows or disabled ones.
    sql += ")";
  }
  // The id settles ties between equal created_at values, so the order is repeatable and LIMIT has
  // a definite place to cut.
  sql += " ORDER BY created_at ASC, id ASC";
  if (f.limit > 0) sql += " LIMIT ?3";

  auto c = requestConn();
  if (!c) return c.error();
  auto s = (*c)->prepare(sql);
  if (!s) return s.error();
  if (f.ownerUserId > 0) s->bind(1, f.ownerUserId);
  if (!keyword.empty()) s->bind(2, pattern);
  if (f.limit > 0) s->bind(3, f.limit);
  std::vector<Account> out;
  for (;;) {
    // A step has three outcomes: an error, which discards the rows gathered so far; false, which
    // ends the list; and true, with a row to read.
    auto row = s->step();
    if (!row) return row.error();
    if (!*row) return out;
    out.push_back(readAccount(*s));
  }
}

// An owner_id of 0 or less counts all accounts. That statement has no placeholder, so the bind
// below depends on the same test.
Result<int64_t> SqliteStore::countAccounts(int64_t owner_id) {
  auto c = requestConn();
  if (!c) return c.error();
  auto s = owner_id > 0 ? (*c)->prepare("SELECT COUNT(*) FROM accounts WHERE owner_user_id = ?")
                        : (*c)->prepare("SELECT COUNT(*) FROM accounts");
  if (!s) return s.error();
  if (owner_id > 0) s->bind(1, owner_id);
  auto row = s->step();
  if (!row) return row.error();
  return *row ? s->int64(0) : 0;
}

// Does no owner check. A missing row is an error, not a 0, so callers can tell it from a stored
// owner id.
Result<int64_t> SqliteStore::accountOwner(std::string_view xcx) {
  auto c = requestConn();
  if (!c) return c.error();
  auto s = (*c)->prepare("SELECT owner_user_id FROM accounts WHERE xcx_openid = ?");
  if (!s) return s.error();
  s->bind(1, xcx);
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return errNotFound();
  return s->int64(0);
}

// Deletes by the id of the row whose owner was just checked. False means the DELETE found no row,
// as when another connection removed it after the lookup.
Result<bool> SqliteStore::deleteAccount(int64_t owner_id, std::string_view xcx) {
  auto c = requestConn();
  if (!c) return c.error();
  auto acc = getAccount(**c, owner_id, xcx);
  if (!acc) return acc.error();
  auto s = (*c)->prepare("DELETE FROM accounts WHERE id = ?");
  if (!s) return s.error();
  s->bind(1, acc->id);
  if (auto st = s->run(); !st) return st.error();
  return (*c)->changes() > 0;
}

// Does no owner check. A repeated mark overwrites the time and the reason, and updated_at is left
// alone. The mark is cleared by upsertAccount, or by updateAccount on request; mergeAccount keeps
// it.
Result<Account> SqliteStore::markAccountTokenInvalid(std::string_view xcx, std::string_view reason) {
  auto c = requestConn();
  if (!c) return c.error();
  auto acc = accountByXcx(**c, xcx);
  if (!acc) return acc.error();
  auto s = (*c)->prepare("UPDATE accounts SET token_invalid_at = ?, token_invalid_reason = ? WHERE id = ?");
  if (!s) return s.error();
  s->bindAll(nowUnix(), truncateText(reason, kTokenInvalidReasonMax), acc->id);
  if (auto st = s->run(); !st) return st.error();
  return accountByID(**c, acc->id);
}

// Runs inside the caller's transaction. `enabled` and `last_login` are parameters because the
// callers differ: upsertAccount passes true and the current time, mergeAccount passes the incoming
// flag and 0. The flag in `a` itself is not read here.
Result<int64_t> SqliteStore::insertAccount(Conn& c, const Account& a, bool enabled, int64_t last_login,
                                           int64_t now) {
  auto s = c.prepare(
      "INSERT INTO accounts(xcx_openid, openid, owner_user_id, userid, nickname, login_type, token, msdktoken, "
      "user_key, access_token, game_openid, game_roleid, gameareaid, game_serverid, roles_json, remark, enabled, "
      "token_expires_at, node_id, created_at, updated_at, last_login_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!s) return s.error();
  // Values are bound by position, so they must keep the order of the column list above. `now`
  // appears twice, for created_at and updated_at.
  s->bindAll(a.xcxOpenid, a.openid, a.ownerUserId, a.userid, a.nickname, a.loginType, a.token, a.msdktoken,
              a.userKey, a.accessToken, a.gameOpenid, a.gameRoleid, a.gameareaid, a.gameServerid,
              rolesRule(a.rolesJson), a.remark, enabled, a.tokenExpiresAt, nodeId_, now, now, last_login);
  if (auto st = s->run(); !st) return writeError(st.error());
  return c.lastInsertRowid();
}

// Writes a login: the incoming values replace the stored ones, the owner included, and the
// invalid-token mark is cleared. Compare mergeAccount, which only fills in values and refuses to
// change the owner.
Result<Account> SqliteStore::upsertAccount(const Account& in) {
  if (auto st = in.validate(); !st) return st.error();
  int64_t now = nowUnix();
  auto c = requestConn();
  if (!c) return c.error();
  // The lookups and the write share one transaction, so the row chosen below cannot change before
  // it is written. Only the path that reaches the end commits.
  auto tx = sqlite::Transaction::begin(**c, true);
  if (!tx) return tx.error();

  auto by_openid = accountByOpenid(**c, in.openid);
  // Not found is a normal answer here. Any other error must stop the call, or a failed read would
  // pass for a new account and lead to an insert.
  if (!by_openid && !isNotFound(by_openid.error())) return by_openid.error();
  auto by_xcx = accountByXcx(**c, in.xcxOpenid);
  if (!by_xcx && !isNotFound(by_xcx.error())) return by_xcx.error();

  const Account* row = nullptr;
  // The openid decides first. If it is on row 1 and the device number on row 2, that is a
  // conflict; if the device number is on row 1 too, or on no row, row 1 is updated and takes the
  // number.
  if (by_openid) {
    if (by_xcx && by_xcx->id != by_openid->id)
      return kindError(ErrKind::Conflict, fmt::format("设备号 {} 已绑定营地账号 {}，请先解除该账号绑定",
                                                       shortText(in.xcxOpenid), shortText(by_xcx->nickname)));
    row = &*by_openid;
  } else if (by_xcx) {
    // A row found by device number alone is taken over only if it has no other openid yet.
    if (!by_xcx->openid.empty() && by_xcx->openid != in.openid)
      return kindError(ErrKind::Conflict, fmt::format("设备号已被账号 {} 占用", shortText(by_xcx->openid)));
    row = &*by_xcx;
  }

  int64_t id = 0;
  if (row == nullptr) {
    auto inserted = insertAccount(**c, in, true, now, now);
    if (!inserted) return inserted.error();
    id = *inserted;
  } else {
    id = row->id;
    auto s = (*c)->prepare(
        "UPDATE accounts SET xcx_openid = ?, openid = ?, owner_user_id = ?, userid = ?, nickname = ?, "
        "login_type = ?, token = ?, msdktoken = ?, user_key = ?, access_token = ?, game_openid = ?, "
        "game_roleid = ?, gameareaid = ?, game_serverid = ?, roles_json = ?, remark = ?, enabled = ?, "
        "token_expires_at = ?, node_id = ?, updated_at = ?, last_login_at = ?, token_invalid_at = 0, "
        "token_invalid_reason = '' WHERE id = ?");
    if (!s) return s.error();
    // A blank remark keeps the stored one. The other text fields are overwritten even by empty
    // values.
    const std::string& remark = text::trim(in.remark).empty() ? row->remark : in.remark;
    // The OR means a login can switch an account on but not off: stored 1 with incoming 0 stays 1.
    s->bindAll(in.xcxOpenid, in.openid, in.ownerUserId, in.userid, in.nickname, in.loginType, in.token,
                in.msdktoken, in.userKey, in.accessToken, in.gameOpenid, in.gameRoleid, in.gameareaid,
                in.gameServerid, rolesRule(in.rolesJson), remark, in.enabled || row->enabled,
                in.tokenExpiresAt, nodeId_, now, now, id);
    if (auto st = s->run(); !st) return writeError(st.error());
    // `row` points to the copy read before the UPDATE, so it still holds the previous owner.
    if (row->ownerUserId != in.ownerUserId)
      logf("[store] 营地账号 {} 归属转移: 用户 {} → 用户 {}（重新扫码授权）", shortText(in.openid),
           row->ownerUserId, in.ownerUserId);
  }

  // Read back before the commit, so the result is the row as this transaction wrote it, and a
  // failed read leaves the write uncommitted.
  auto out = accountByID(**c, id);
  if (!out) return out.error();
  if (auto st = tx->commit(); !st) return st.error();
  return out;
}

// Fills an existing row from the incoming non-empty values. Its owner, remark, enabled flag, last
// login and invalid-token mark stay as stored.
Result<Account> SqliteStore::mergeAccount(const Account& in) {
  if (in.key().empty()) return Error("账号缺少 xcx_openid / openid，无法入库");
  int64_t now = nowUnix();
  auto c = requestConn();
  if (!c) return c.error();
  auto tx = sqlite::Transaction::begin(**c, true);
  if (!tx) return tx.error();

  // Here the device number goes first, the reverse of upsertAccount. The openid is tried only when
  // the number is not found and the openid is not blank; `found` then holds the second answer.
  auto found = accountByXcx(**c, in.xcxOpenid);
  if (!found && isNotFound(found.error()) && !text::trim(in.openid).empty())
    found = accountByOpenid(**c, in.openid);
  if (!found && !isNotFound(found.error())) return found.error();

  int64_t id = 0;
  if (!found) {
    // An owner is required only for an insert; for an existing row, a value below 1 means the
    // owner is not stated.
    if (in.ownerUserId < 1) return Error("新账号缺少归属用户 owner_user_id");
    auto inserted = insertAccount(**c, in, in.enabled, 0, now);
    if (!inserted) return inserted.error();
    id = *inserted;
  } else {
    const Account& st = *found;
    // With stored owner 7, an incoming 0 or 7 passes and 9 is a conflict.
    if (in.ownerUserId >= 1 && in.ownerUserId != st.ownerUserId)
      return kindError(ErrKind::Conflict,
                        "该营地账号属于其他节点用户（如需改归属请重新扫码授权，同步不会转移）");
    id = st.id;
    auto s = (*c)->prepare(
        "UPDATE accounts SET xcx_openid = ?, openid = ?, userid = ?, nickname = ?, login_type = ?, token = ?, "
        "msdktoken = ?, user_key = ?, access_token = ?, game_openid = ?, game_roleid = ?, gameareaid = ?, "
        "game_serverid = ?, roles_json = ?, token_expires_at = ?, node_id = ?, updated_at = ? WHERE id = ?");
    if (!s) return s.error();
    // Roles pass through both helpers: an empty string keeps the stored list, while "  " is not
    // empty to filled() and so ends as "[]".
    s->bindAll(filled(in.xcxOpenid, st.xcxOpenid), filled(in.openid, st.openid), filled(in.userid, st.userid),
                filled(in.nickname, st.nickname), filled(in.loginType, st.loginType), filled(in.token, st.token),
                filled(in.msdktoken, st.msdktoken), filled(in.userKey, st.userKey),
                filled(in.accessToken, st.accessToken), filled(in.gameOpenid, st.gameOpenid),
                filled(in.gameRoleid, st.gameRoleid), filled(in.gameareaid, st.gameareaid),
                filled(in.gameServerid, st.gameServerid), rolesRule(filled(in.rolesJson, st.rolesJson)),
                filled(in.tokenExpiresAt, st.tokenExpiresAt), nodeId_, now, id);
    if (auto r = s->run(); !r) return writeError(r.error());
  }

  auto out = accountByID(**c, id);
  if (!out) return out.error();
  if (auto st = tx->commit(); !st) return st.error();
  return out;
}

// An absent member of the patch leaves its column alone, while a present but empty string clears
// it. The UPDATE is built from the members that are present.
Result<Account> SqliteStore::updateAccount(int64_t owner_id, std::string_view xcx, const AccountPatch& p) {
  auto c = requestConn();
  if (!c) return c.error();
  auto acc = getAccount(**c, owner_id, xcx);
  if (!acc) return acc.error();

  // Column names come from this fixed list only; values are bound.
  std::vector<std::pair<const char*, std::variant<int64_t, std::string_view>>> sets;
  // Stores a view into `p`, not a copy, so the patch must stay alive until the statement has run.
  auto text_member = [&](const char* col, const std::optional<std::string>& v) {
    if (v) sets.emplace_back(col, std::string_view(*v));
  };
  text_member("remark", p.remark);
  if (p.enabled) sets.emplace_back("enabled", int64_t{*p.enabled ? 1 : 0});
  text_member("nickname", p.nickname);
  text_member("game_openid", p.gameOpenid);
  text_member("game_roleid", p.gameRoleid);
  text_member("gameareaid", p.gameareaid);
  text_member("game_serverid", p.gameServerid);
  text_member("token_expires_at", p.tokenExpiresAt);
  // False is the same as absent: a patch can clear the mark but not set it.
  if (p.clearTokenInvalid.value_or(false)) {
    sets.emplace_back("token_invalid_at", int64_t{0});
    sets.emplace_back("token_invalid_reason", std::string_view());
  }
  // Must come before updated_at is added, or an empty patch would still write the row.
  if (sets.empty()) return acc;
  sets.emplace_back("updated_at", nowUnix());

  std::string sql = "UPDATE accounts SET ";
  // A patch with a remark and an enabled flag gives "SET remark = ?, enabled = ?, updated_at = ?".
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += sets[i].first;
    sql += " = ?";
  }
  sql += " WHERE id = ?";
  auto s = (*c)->prepare(sql);
  if (!s) return s.error();
  int idx = 0;
  // Binds in the order the text was built, counting from 1. In that example the remark is 1,
  // enabled 2, updated_at 3, and the id follows as 4.
  for (const auto& [col, v] : sets) std::visit([&](const auto& x) { s->bind(++idx, x); }, v);
  s->bind(++idx, acc->id);
  if (auto st = s->run(); !st) return st.error();
  return accountByID(**c, acc->id);
}

}  // namespace vorn
