/*
 * Decodes three JSON bodies into store types and builds the account a refresh merges. The key
 * helpers read one optional key each and word a type mismatch through unmarshal; the decoders stop
 * at the first error and return it in place of a partial result. A profile goes through
 * decodeProfile first and then, with the stored account, into refreshedAccount.
 */
#include "node_api/internal/request_bodies.h"

#include <boost/json/object.hpp>

#include "base/fields.h"
#include "base/json.h"
#include "base/text.h"
#include "relay/login_proxy.h"

namespace vorn {

namespace {

namespace bj = boost::json;

// An empty key stands for the body as a whole, so the text then names just the wanted type and no
// field.
Error unmarshal(const bj::value& v, std::string_view key, std::string_view want) {
  std::string t = std::string("json: cannot unmarshal ") + json::kindName(v);
  if (key.empty()) return Error(t + " into " + std::string(want));
  return Error(t + " into field " + std::string(key) + " of type " + std::string(want));
}

// The value of key unless absent or null.
const bj::value* given(const bj::object& o, std::string_view key) {
  const auto* v = json::findKey(o, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Has three outcomes: an error for a wrong type, an empty optional for an absent or null key, and
// a value. An empty string is a value, so it counts as given.
Result<std::optional<std::string>> textKey(const bj::object& o, std::string_view key) {
  const auto* v = given(o, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return unmarshal(*v, key, "string");
  return std::optional<std::string>(std::string(v->get_string()));
}

// As textKey, so a given false differs from an absent key; callers must test the optional and not
// the bool.
Result<std::optional<bool>> boolKey(const bj::object& o, std::string_view key) {
  const auto* v = given(o, key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_bool()) return unmarshal(*v, key, "bool");
  return std::optional<bool>(v->get_bool());
}

Result<std::vector<std::optional<Account>>> entriesOf(const bj::array& arr) {
  std::vector<std::optional<Account>> out;
  out.reserve(arr.size());
  for (const auto& e : arr) {
    if (e.is_null()) {
      // The empty slot keeps positions in step with the body: an account, null and another account
      // give three elements, the middle one unset.
      out.emplace_back();
      continue;
    }
    auto a = accountFromJson(e);
    if (!a) return a.error();
    out.emplace_back(std::move(*a));
  }
  return out;
}

}  // namespace

Result<std::vector<std::optional<Account>>> decodeSyncBody(std::string_view body) {
  auto v = json::decodeFirst(body);
  if (!v) return v.error();
  if (v->is_object()) {
    // A null under "accounts" gets the same error as a missing key, while an empty array is
    // accepted and gives an empty list.
    const auto* list = given(v->get_object(), "accounts");
    if (list == nullptr) return Error("缺少 accounts");
    if (!list->is_array()) return unmarshal(*list, "accounts", "array");
    return entriesOf(list->get_array());
  }
  if (v->is_array()) return entriesOf(v->get_array());
  return unmarshal(*v, "", "array");
}

// Reads the keys in the order remark, enabled, nickname, clear_token_invalid, so with several
// wrong types the first of these is reported. The patch is filled after all four have passed. A
// null body counts as an empty patch, which patchGivesAnything then tells apart.
Result<AccountPatch> decodePatchBody(const bj::value& body) {
  AccountPatch p;
  if (body.is_null()) return p;
  if (!body.is_object()) return unmarshal(body, "", "object");
  const auto& o = body.get_object();
  auto remark = textKey(o, "remark");
  if (!remark) return remark.error();
  auto enabled = boolKey(o, "enabled");
  if (!enabled) return enabled.error();
  auto nickname = textKey(o, "nickname");
  if (!nickname) return nickname.error();
  auto clear = boolKey(o, "clear_token_invalid");
  if (!clear) return clear.error();
  p.remark = std::move(*remark);
  p.enabled = *enabled;
  p.nickname = std::move(*nickname);
  p.clearTokenInvalid = *clear;
  return p;
}

bool patchGivesAnything(const AccountPatch& p) {
  // Tests presence and not content: enabled set to false or an empty remark still counts as a
  // change.
  return p.remark || p.enabled || p.nickname || p.clearTokenInvalid;
}

Result<Profile> decodeProfile(std::string_view body) {
  auto v = json::decodeFirst(body);
  if (!v) return v.error();
  Profile p;
  // A null body gives a profile with empty texts and no roles, not an error.
  if (v->is_null()) return p;
  if (!v->is_object()) return unmarshal(*v, "", "object");
  const auto& o = v->get_object();
  for (auto [key, field] : {std::pair{"nickname", &Profile::nickname}, std::pair{"login_type", &Profile::loginType},
                            std::pair{"access_token", &Profile::accessToken}}) {
    auto t = textKey(o, key);
    if (!t) return t.error();
    // An absent or null key leaves the member empty, so the caller can't tell it from an empty
    // text.
    if (*t) p.*field = std::move(**t);
  }
  if (const auto* roles = given(o, "roles")) {
    if (!roles->is_array()) return unmarshal(*roles, "roles", "array");
    for (const auto& r : roles->get_array())
      if (!r.is_object() && !r.is_null()) return unmarshal(r, "roles", "object");
    // Copied as received, null entries included, since the check above lets them through.
    p.roles = roles->get_array();
  }
  return p;
}

// Fields not set here keep the defaults of Account, so the result is input for a merge; stored in
// place of the old account it would lose the rest.
Account refreshedAccount(const Account& stored, const Profile& p) {
  Account a;
  a.xcxOpenid = stored.xcxOpenid;
  a.openid = stored.openid;
  a.ownerUserId = stored.ownerUserId;
  a.nickname = text::trim(p.nickname);
  a.loginType = text::trim(p.loginType);
  a.accessToken = text::trim(p.accessToken);
  if (p.roles.empty()) return a;
  // Encodes the whole list as received, while the main role below is picked from what roleList
  // keeps of it.
  a.rolesJson = json::encode(p.roles);
  bj::value all(p.roles);
  bj::array kept = roleList(&all);
  // Without a main role the game ids stay at their defaults although rolesJson is filled.
  if (const bj::object* main = mainRole(kept)) {
    a.gameOpenid = strField(*main, "game_openid");
    a.gameRoleid = strField(*main, "game_roleid");
    a.gameareaid = strField(*main, "game_areaid");
    a.gameServerid = strField(*main, "game_serverid");
  }
  return a;
}

}  // namespace vorn
