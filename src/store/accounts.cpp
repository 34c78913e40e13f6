// Account reads, deletion, the invalid-token mark and the three writes.
#include <variant>

#include "base/text.h"
#include "base/logging.h"
#include "store/sqlite_store.h"

namespace vorn {

namespace {

bool is_not_found(const Error& e) { return e.is(ErrKind::NotFound); }

// Blank roles are stored as an empty list.
std::string roles_rule(std::string_view roles) {
  return text::trim(roles).empty() ? std::string("[]") : std::string(roles);
}

// The incoming value unless it is empty.
const std::string& filled(const std::string& incoming, const std::string& stored) {
  return incoming.empty() ? stored : incoming;
}

// A unique violation on a write becomes a conflict carrying the database's
// message; anything else passes unchanged.
Error write_error(const Error& e) {
  return isUniqueViolation(e) ? kind_error(ErrKind::Conflict, e.text()) : e;
}

Error not_yours() { return kind_error(ErrKind::Forbidden, "该账号属于其他节点用户"); }

}  // namespace

Result<Account> SqliteStore::getAccount(Conn& c, int64_t owner_id, std::string_view xcx) {
  auto acc = accountByXcx(c, xcx);
  if (!acc) return acc.error();
  if (owner_id > 0 && acc->owner_user_id != owner_id) return not_yours();
  return acc;
}

Result<Account> SqliteStore::GetAccount(int64_t owner_id, std::string_view xcx) {
  auto c = conn();
  if (!c) return c.error();
  return getAccount(**c, owner_id, xcx);
}

Result<std::vector<Account>> SqliteStore::ListAccounts(const ListFilter& f) {
  // Only fixed fragments make up the text; every value is bound.
  std::string sql = "SELECT " + std::string(kAccountColumns) + " FROM accounts WHERE 1 = 1";
  std::string_view keyword = text::trim(f.keyword);
  std::string pattern;
  if (f.owner_user_id > 0) sql += " AND owner_user_id = ?1";
  if (f.only_enabled) sql += " AND enabled = 1";
  if (!keyword.empty()) {
    // "%" and "_" in the keyword stay wildcards, as LIKE users expect.
    pattern = "%" + std::string(keyword) + "%";
    sql += " AND (nickname LIKE ?2 OR remark LIKE ?2 OR userid LIKE ?2 OR game_roleid LIKE ?2)";
  }
  sql += " ORDER BY created_at ASC, id ASC";
  if (f.limit > 0) sql += " LIMIT ?3";

  auto c = conn();
  if (!c) return c.error();
  auto s = (*c)->prepare(sql);
  if (!s) return s.error();
  if (f.owner_user_id > 0) s->bind(1, f.owner_user_id);
  if (!keyword.empty()) s->bind(2, pattern);
  if (f.limit > 0) s->bind(3, f.limit);
  std::vector<Account> out;
  for (;;) {
    auto row = s->step();
    if (!row) return row.error();
    if (!*row) return out;
    out.push_back(readAccount(*s));
  }
}

Result<int64_t> SqliteStore::CountAccounts(int64_t owner_id) {
  auto c = conn();
  if (!c) return c.error();
  auto s = owner_id > 0 ? (*c)->prepare("SELECT COUNT(*) FROM accounts WHERE owner_user_id = ?")
                        : (*c)->prepare("SELECT COUNT(*) FROM accounts");
  if (!s) return s.error();
  if (owner_id > 0) s->bind(1, owner_id);
  auto row = s->step();
  if (!row) return row.error();
  return *row ? s->int64(0) : 0;
}

Result<int64_t> SqliteStore::AccountOwner(std::string_view xcx) {
  auto c = conn();
  if (!c) return c.error();
  auto s = (*c)->prepare("SELECT owner_user_id FROM accounts WHERE xcx_openid = ?");
  if (!s) return s.error();
  s->bind(1, xcx);
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound();
  return s->int64(0);
}

Result<bool> SqliteStore::DeleteAccount(int64_t owner_id, std::string_view xcx) {
  auto c = conn();
  if (!c) return c.error();
  auto acc = getAccount(**c, owner_id, xcx);
  if (!acc) return acc.error();
  auto s = (*c)->prepare("DELETE FROM accounts WHERE id = ?");
  if (!s) return s.error();
  s->bind(1, acc->id);
  if (auto st = s->run(); !st) return st.error();
  return (*c)->changes() > 0;
}

Result<Account> SqliteStore::MarkAccountTokenInvalid(std::string_view xcx, std::string_view reason) {
  auto c = conn();
  if (!c) return c.error();
  auto acc = accountByXcx(**c, xcx);
  if (!acc) return acc.error();
  auto s = (*c)->prepare("UPDATE accounts SET token_invalid_at = ?, token_invalid_reason = ? WHERE id = ?");
  if (!s) return s.error();
  s->bind_all(nowUnix(), truncateText(reason, kTokenInvalidReasonMax), acc->id);
  if (auto st = s->run(); !st) return st.error();
  return accountByID(**c, acc->id);
}

Result<int64_t> SqliteStore::insertAccount(Conn& c, const Account& a, bool enabled, int64_t last_login,
                                           int64_t now) {
  auto s = c.prepare(
      "INSERT INTO accounts(xcx_openid, openid, owner_user_id, userid, nickname, login_type, token, msdktoken, "
      "user_key, access_token, game_openid, game_roleid, gameareaid, game_serverid, roles_json, remark, enabled, "
      "token_expires_at, node_id, created_at, updated_at, last_login_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!s) return s.error();
  s->bind_all(a.xcx_openid, a.openid, a.owner_user_id, a.userid, a.nickname, a.login_type, a.token, a.msdktoken,
              a.user_key, a.access_token, a.game_openid, a.game_roleid, a.gameareaid, a.game_serverid,
              roles_rule(a.roles_json), a.remark, enabled, a.token_expires_at, node_id_, now, now, last_login);
  if (auto st = s->run(); !st) return write_error(st.error());
  return c.last_insert_rowid();
}

Result<Account> SqliteStore::UpsertAccount(const Account& in) {
  if (auto st = in.Validate(); !st) return st.error();
  int64_t now = nowUnix();
  auto c = conn();
  if (!c) return c.error();
  auto tx = sqlite::Transaction::begin(**c, true);
  if (!tx) return tx.error();

  auto by_openid = accountByOpenid(**c, in.openid);
  if (!by_openid && !is_not_found(by_openid.error())) return by_openid.error();
  auto by_xcx = accountByXcx(**c, in.xcx_openid);
  if (!by_xcx && !is_not_found(by_xcx.error())) return by_xcx.error();

  const Account* row = nullptr;
  if (by_openid) {
    if (by_xcx && by_xcx->id != by_openid->id)
      return kind_error(ErrKind::Conflict, fmt::format("设备号 {} 已绑定营地账号 {}，请先解除该账号绑定",
                                                       shortText(in.xcx_openid), shortText(by_xcx->nickname)));
    row = &*by_openid;
  } else if (by_xcx) {
    if (!by_xcx->openid.empty() && by_xcx->openid != in.openid)
      return kind_error(ErrKind::Conflict, fmt::format("设备号已被账号 {} 占用", shortText(by_xcx->openid)));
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
    const std::string& remark = text::trim(in.remark).empty() ? row->remark : in.remark;
    s->bind_all(in.xcx_openid, in.openid, in.owner_user_id, in.userid, in.nickname, in.login_type, in.token,
                in.msdktoken, in.user_key, in.access_token, in.game_openid, in.game_roleid, in.gameareaid,
                in.game_serverid, roles_rule(in.roles_json), remark, in.enabled || row->enabled,
                in.token_expires_at, node_id_, now, now, id);
    if (auto st = s->run(); !st) return write_error(st.error());
    if (row->owner_user_id != in.owner_user_id)
      logf("[store] 营地账号 {} 归属转移: 用户 {} → 用户 {}（重新扫码授权）", shortText(in.openid),
           row->owner_user_id, in.owner_user_id);
  }

  auto out = accountByID(**c, id);
  if (!out) return out.error();
  if (auto st = tx->commit(); !st) return st.error();
  return out;
}

Result<Account> SqliteStore::MergeAccount(const Account& in) {
  if (in.Key().empty()) return Error("账号缺少 xcx_openid / openid，无法入库");
  int64_t now = nowUnix();
  auto c = conn();
  if (!c) return c.error();
  auto tx = sqlite::Transaction::begin(**c, true);
  if (!tx) return tx.error();

  auto found = accountByXcx(**c, in.xcx_openid);
  if (!found && is_not_found(found.error()) && !text::trim(in.openid).empty())
    found = accountByOpenid(**c, in.openid);
  if (!found && !is_not_found(found.error())) return found.error();

  int64_t id = 0;
  if (!found) {
    if (in.owner_user_id < 1) return Error("新账号缺少归属用户 owner_user_id");
    auto inserted = insertAccount(**c, in, in.enabled, 0, now);
    if (!inserted) return inserted.error();
    id = *inserted;
  } else {
    const Account& st = *found;
    if (in.owner_user_id >= 1 && in.owner_user_id != st.owner_user_id)
      return kind_error(ErrKind::Conflict,
                        "该营地账号属于其他节点用户（如需改归属请重新扫码授权，同步不会转移）");
    id = st.id;
    auto s = (*c)->prepare(
        "UPDATE accounts SET xcx_openid = ?, openid = ?, userid = ?, nickname = ?, login_type = ?, token = ?, "
        "msdktoken = ?, user_key = ?, access_token = ?, game_openid = ?, game_roleid = ?, gameareaid = ?, "
        "game_serverid = ?, roles_json = ?, token_expires_at = ?, node_id = ?, updated_at = ? WHERE id = ?");
    if (!s) return s.error();
    s->bind_all(filled(in.xcx_openid, st.xcx_openid), filled(in.openid, st.openid), filled(in.userid, st.userid),
                filled(in.nickname, st.nickname), filled(in.login_type, st.login_type), filled(in.token, st.token),
                filled(in.msdktoken, st.msdktoken), filled(in.user_key, st.user_key),
                filled(in.access_token, st.access_token), filled(in.game_openid, st.game_openid),
                filled(in.game_roleid, st.game_roleid), filled(in.gameareaid, st.gameareaid),
                filled(in.game_serverid, st.game_serverid), roles_rule(filled(in.roles_json, st.roles_json)),
                filled(in.token_expires_at, st.token_expires_at), node_id_, now, id);
    if (auto r = s->run(); !r) return write_error(r.error());
  }

  auto out = accountByID(**c, id);
  if (!out) return out.error();
  if (auto st = tx->commit(); !st) return st.error();
  return out;
}

Result<Account> SqliteStore::UpdateAccount(int64_t owner_id, std::string_view xcx, const AccountPatch& p) {
  auto c = conn();
  if (!c) return c.error();
  auto acc = getAccount(**c, owner_id, xcx);
  if (!acc) return acc.error();

  // Column names come from this fixed list only; values are bound.
  std::vector<std::pair<const char*, std::variant<int64_t, std::string_view>>> sets;
  auto text_member = [&](const char* col, const std::optional<std::string>& v) {
    if (v) sets.emplace_back(col, std::string_view(*v));
  };
  text_member("remark", p.remark);
  if (p.enabled) sets.emplace_back("enabled", int64_t{*p.enabled ? 1 : 0});
  text_member("nickname", p.nickname);
  text_member("game_openid", p.game_openid);
  text_member("game_roleid", p.game_roleid);
  text_member("gameareaid", p.gameareaid);
  text_member("game_serverid", p.game_serverid);
  text_member("token_expires_at", p.token_expires_at);
  if (p.clear_token_invalid.value_or(false)) {
    sets.emplace_back("token_invalid_at", int64_t{0});
    sets.emplace_back("token_invalid_reason", std::string_view());
  }
  if (sets.empty()) return acc;
  sets.emplace_back("updated_at", nowUnix());

  std::string sql = "UPDATE accounts SET ";
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += sets[i].first;
    sql += " = ?";
  }
  sql += " WHERE id = ?";
  auto s = (*c)->prepare(sql);
  if (!s) return s.error();
  int idx = 0;
  for (const auto& [col, v] : sets) std::visit([&](const auto& x) { s->bind(++idx, x); }, v);
  s->bind(++idx, acc->id);
  if (auto st = s->run(); !st) return st.error();
  return accountByID(**c, acc->id);
}

}  // namespace vorn
