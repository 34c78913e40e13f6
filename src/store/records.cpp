#include "store/records.h"

#include <boost/json/kind.hpp>

#include "base/json.h"
#include "base/text.h"

namespace vorn {

namespace {

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte length of the first n code points of s (all of s when shorter).
size_t prefix_bytes(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    // A lead byte takes at most three continuation bytes with it.
    for (int k = 0; k < 3 && i < s.size() && is_cont(static_cast<unsigned char>(s[i])); ++k) ++i;
    --n;
  }
  return i;
}

Error type_error(const boost::json::value& v, std::string_view key, std::string_view want) {
  return Error(std::string("json: cannot unmarshal ") + json::kind_name(v) + " into field " + std::string(key) +
               " of type " + std::string(want));
}

// Each reader leaves the field alone for an absent key or null.
Status read_text(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* v = json::find_key(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return type_error(*v, key, "string");
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

Status read_int(const boost::json::object& o, std::string_view key, int64_t& out) {
  const auto* v = json::find_key(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return {};
  }
  return type_error(*v, key, "int64");
}

Status read_bool(const boost::json::object& o, std::string_view key, bool& out) {
  const auto* v = json::find_key(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return type_error(*v, key, "bool");
  out = v->get_bool();
  return {};
}

}  // namespace

Status Account::Validate() const {
  if (text::trim(xcx_openid).empty()) return Error("账号缺少 xcx_openid");
  if (text::trim(openid).empty()) return Error("账号缺少 openid");
  if (owner_user_id <= 0) return Error("账号缺少归属用户 owner_user_id");
  return {};
}

Account Account::Masked() const {
  Account m = *this;
  m.token = maskSecret(token);
  m.msdktoken = maskSecret(msdktoken);
  m.user_key = maskSecret(user_key);
  m.access_token = maskSecret(access_token);
  return m;
}

void to_json(json::Writer& w, const Account& a) {
  w.begin_object();
  account_fields(w, a);
  w.end_object();
}

void account_fields(json::Writer& w, const Account& a) {
  w.field("id", a.id);
  w.field("xcx_openid", a.xcx_openid);
  w.field("openid", a.openid);
  w.field("owner_user_id", a.owner_user_id);
  w.field("userid", a.userid);
  w.field("nickname", a.nickname);
  w.field("login_type", a.login_type);
  w.field("token", a.token);
  w.field("msdktoken", a.msdktoken);
  w.field("user_key", a.user_key);
  w.field("access_token", a.access_token);
  w.field("game_openid", a.game_openid);
  w.field("game_roleid", a.game_roleid);
  w.field("gameareaid", a.gameareaid);
  w.field("game_serverid", a.game_serverid);
  w.field("remark", a.remark);
  w.field("enabled", a.enabled);
  w.field("token_expires_at", a.token_expires_at);
  w.field("node_id", a.node_id);
  w.field("created_at", a.created_at);
  w.field("updated_at", a.updated_at);
  w.field("last_login_at", a.last_login_at);
  w.field("token_invalid_at", a.token_invalid_at);
  w.field("token_invalid_reason", a.token_invalid_reason);
}

Result<Account> account_from_json(const boost::json::value& v) {
  if (!v.is_object()) return type_error(v, "account", "object");
  const auto& o = v.get_object();
  Account a;
  struct TextField {
    const char* key;
    std::string Account::*field;
  };
  static const TextField kTexts[] = {
      {"xcx_openid", &Account::xcx_openid},
      {"openid", &Account::openid},
      {"userid", &Account::userid},
      {"nickname", &Account::nickname},
      {"login_type", &Account::login_type},
      {"token", &Account::token},
      {"msdktoken", &Account::msdktoken},
      {"user_key", &Account::user_key},
      {"access_token", &Account::access_token},
      {"game_openid", &Account::game_openid},
      {"game_roleid", &Account::game_roleid},
      {"gameareaid", &Account::gameareaid},
      {"game_serverid", &Account::game_serverid},
      {"remark", &Account::remark},
      {"token_expires_at", &Account::token_expires_at},
      {"node_id", &Account::node_id},
      {"token_invalid_reason", &Account::token_invalid_reason},
  };
  struct IntField {
    const char* key;
    int64_t Account::*field;
  };
  static const IntField kInts[] = {
      {"id", &Account::id},
      {"owner_user_id", &Account::owner_user_id},
      {"created_at", &Account::created_at},
      {"updated_at", &Account::updated_at},
      {"last_login_at", &Account::last_login_at},
      {"token_invalid_at", &Account::token_invalid_at},
  };
  for (const auto& f : kTexts)
    if (auto st = read_text(o, f.key, a.*f.field); !st) return st.error();
  for (const auto& f : kInts)
    if (auto st = read_int(o, f.key, a.*f.field); !st) return st.error();
  if (auto st = read_bool(o, "enabled", a.enabled); !st) return st.error();
  return a;
}

boost::json::object userView(const NodeUser& u) {
  boost::json::object o;
  o["id"] = u.id;
  o["username"] = u.username;
  o["role"] = u.role;
  o["enabled"] = u.enabled;
  o["is_admin"] = u.IsAdmin();
  o["api_token"] = u.api_token;
  o["api_token_at"] = u.api_token_at;
  o["created_at"] = u.created_at;
  o["last_login_at"] = u.last_login_at;
  return o;
}

std::string maskSecret(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() <= 8) return "***";
  std::string out(s.substr(0, 6));
  out += "***";
  out += s.substr(s.size() - 2);
  return out;
}

std::string truncateText(std::string_view s, int limit) {
  std::string_view t = text::trim(s);
  if (limit <= 0) return std::string(t);
  size_t cut = prefix_bytes(t, static_cast<size_t>(limit));
  if (cut >= t.size()) return std::string(t);
  std::string out(t.substr(0, cut));
  out += "…";
  return out;
}

std::string shortText(std::string_view s) {
  if (s.size() <= 12) return std::string(s);
  // Back off to a code-point boundary so a multi-byte name is not split.
  size_t cut = 8;
  while (cut > 0 && is_cont(static_cast<unsigned char>(s[cut]))) --cut;
  std::string out(s.substr(0, cut));
  out += "…";
  return out;
}

}  // namespace vorn
