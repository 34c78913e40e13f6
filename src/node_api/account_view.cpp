/*
 * Works out whose accounts a request covers and writes accounts as JSON. A scope pairs an owner id
 * with the word echoed in replies. For the view sent to clients, writeAccountView joins the fields
 * of a masked copy with quota figures looked up by device number, in a map that quotaMapOf can
 * build from a snapshot.
 */
#include "node_api/account_view.h"

#include "base/text.h"
#include "net/http.h"

namespace vorn {

// Case and surrounding blanks are ignored, so " ALL " means all. Any other value, even an empty
// one, gives the caller's own accounts. nullopt has one cause: all was asked for by someone who is
// not an administrator.
std::optional<Scope> scopeParam(const NodeUser& caller, std::string_view scope_value) {
  if (!net::iequals(text::trim(scope_value), "all")) return Scope{caller.id, "self"};
  if (!caller.isAdmin()) return std::nullopt;
  return Scope{0, "all"};
}

// For callers that do not refuse: where scopeParam returns nullopt, this narrows the request to
// the caller's own accounts without saying so.
Scope scopeOf(const NodeUser& caller, std::string_view scope_value) {
  auto s = scopeParam(caller, scope_value);
  return s ? *s : Scope{caller.id, "self"};
}

void toJson(json::Writer& w, const Account& a) {
  w.beginObject();
  accountFields(w, a);
  w.endObject();
}

// Writes into an object the caller has already opened, which lets writeAccountView append its
// quota fields. Credentials go out just as they stand in a, so masking has to happen before the
// call.
void accountFields(json::Writer& w, const Account& a) {
  w.field("id", a.id);
  w.field("xcx_openid", a.xcxOpenid);
  w.field("openid", a.openid);
  w.field("owner_user_id", a.ownerUserId);
  w.field("userid", a.userid);
  w.field("nickname", a.nickname);
  w.field("login_type", a.loginType);
  w.field("token", a.token);
  w.field("msdktoken", a.msdktoken);
  w.field("user_key", a.userKey);
  w.field("access_token", a.accessToken);
  w.field("game_openid", a.gameOpenid);
  w.field("game_roleid", a.gameRoleid);
  w.field("gameareaid", a.gameareaid);
  w.field("game_serverid", a.gameServerid);
  w.field("remark", a.remark);
  w.field("enabled", a.enabled);
  w.field("token_expires_at", a.tokenExpiresAt);
  w.field("node_id", a.nodeId);
  w.field("created_at", a.createdAt);
  w.field("updated_at", a.updatedAt);
  w.field("last_login_at", a.lastLoginAt);
  w.field("token_invalid_at", a.tokenInvalidAt);
  w.field("token_invalid_reason", a.tokenInvalidReason);
}

void writeAccountView(json::Writer& w, const Account& a, const QuotaItems& items, int64_t limit) {
  // Looked up with the account's own device number, before the masked copy is made.
  QuotaItem q = quotaItemOf(items, a.xcxOpenid, limit);
  w.beginObject();
  accountFields(w, a.masked());
  w.field("ranklist_limit", limit);
  w.field("ranklist_used", q.used);
  w.field("ranklist_remaining", q.remaining);
  w.field("ranklist_exhausted", q.exhausted);
  w.field("ranklist_reset_at", q.resetAt);
  w.field("ranklist_reset_unix", q.resetUnix);
  w.endObject();
}

QuotaItems quotaMapOf(const QuotaSnapshot& snap) {
  QuotaItems m;
  for (const auto& it : snap.items) m.emplace(it.key, it);
  return m;
}

}  // namespace vorn
