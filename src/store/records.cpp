/*
 * Checks, masks, parses and shortens store records in memory, without touching the database.
 * Parsing sends each known key through a reader for its type, and the first value of a wrong type
 * ends it with an error. It does not run validate, so a parsed account can still lack a device
 * number, openid or owner. Length limits come in two units here: the device number is measured in
 * bytes, truncated text in code points.
 */
#include "store/records.h"

#include "base/mask.h"

#include <boost/json/kind.hpp>

#include "base/json.h"
#include "base/text.h"

namespace vorn {

namespace {

// Continuation bytes have the bit form 10xxxxxx: 0xA9 is one, while 0x41 (ASCII) and 0xC3 (a lead
// byte) are not.
bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

Error typeError(const boost::json::value& v, std::string_view key, std::string_view want) {
  return Error(std::string("json: cannot unmarshal ") + json::kindName(v) + " into field " + std::string(key) +
               " of type " + std::string(want));
}

// Each reader leaves the field alone for an absent key or null.
Status readText(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* v = json::findKey(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return typeError(*v, key, "string");
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

Status readInt(const boost::json::object& o, std::string_view key, int64_t& out) {
  const auto* v = json::findKey(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  // The range is tested before the cast, because 9223372036854775808 would turn negative in an
  // int64_t.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return {};
  }
  // Doubles end here as well, even whole ones such as 1.0, and so do unsigned values above
  // INT64_MAX.
  return typeError(*v, key, "int64");
}

Status readBool(const boost::json::object& o, std::string_view key, bool& out) {
  const auto* v = json::findKey(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return typeError(*v, key, "bool");
  out = v->get_bool();
  return {};
}

}  // namespace

// Each round takes one byte plus the continuation bytes after it. For "aé!" and n = 2 the index
// goes to 1, then to 3, so the cut never splits the é. On malformed text a stray continuation byte
// at the start counts as a character, and the index still stays within s.
size_t prefixBytes(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    // A lead byte takes at most three continuation bytes with it.
    for (int k = 0; k < 3 && i < s.size() && isCont(static_cast<unsigned char>(s[i])); ++k) ++i;
    --n;
  }
  return i;
}

std::string xcxOpenidProblem(std::string_view xcx) {
  if (xcx.size() > kXcxOpenidMaxBytes)
    return "设备号 xcx_openid 过长（" + std::to_string(xcx.size()) + " 字节，最多 " +
           std::to_string(kXcxOpenidMaxBytes) + " 字节）";
  // The bytes must be unsigned: with a signed char, every byte of a Chinese character would be
  // negative and count as below 0x20.
  for (unsigned char ch : xcx) {
    if (ch < 0x20 || ch == 0x7f) return "设备号 xcx_openid 含有控制字符";
  }
  if (!text::isValidUtf8(xcx)) return "设备号 xcx_openid 不是有效的 UTF-8 文本";
  return {};
}

// Reports only the first failure. Trimming serves the emptiness tests alone, so surrounding spaces
// stay in the stored value.
Status Account::validate() const {
  if (text::trim(xcxOpenid).empty()) return Error("账号缺少 xcx_openid");
  if (auto why = xcxOpenidProblem(xcxOpenid); !why.empty()) return Error(why);
  if (text::trim(openid).empty()) return Error("账号缺少 openid");
  if (ownerUserId <= 0) return Error("账号缺少归属用户 owner_user_id");
  return {};
}

// Works on a copy, so this account keeps its real credentials. Writing the result back to the
// store would replace them with their masks.
Account Account::masked() const {
  Account m = *this;
  m.token = maskSecret(token);
  m.msdktoken = maskSecret(msdktoken);
  m.userKey = maskSecret(userKey);
  m.accessToken = maskSecret(accessToken);
  return m;
}

Result<Account> accountFromJson(const boost::json::value& v) {
  if (!v.is_object()) return typeError(v, "account", "object");
  const auto& o = v.get_object();
  Account a;
  struct TextField {
    const char* key;
    std::string Account::*field;
  };
  // The reader is chosen by the table a key stands in, so a new field needs only a row here or in
  // kInts. With several bad values, the error names the first in table order, not in JSON order.
  static const TextField kTexts[] = {
      {"xcx_openid", &Account::xcxOpenid},
      {"openid", &Account::openid},
      {"userid", &Account::userid},
      {"nickname", &Account::nickname},
      {"login_type", &Account::loginType},
      {"token", &Account::token},
      {"msdktoken", &Account::msdktoken},
      {"user_key", &Account::userKey},
      {"access_token", &Account::accessToken},
      {"game_openid", &Account::gameOpenid},
      {"game_roleid", &Account::gameRoleid},
      {"gameareaid", &Account::gameareaid},
      {"game_serverid", &Account::gameServerid},
      {"remark", &Account::remark},
      {"token_expires_at", &Account::tokenExpiresAt},
      {"node_id", &Account::nodeId},
      {"token_invalid_reason", &Account::tokenInvalidReason},
  };
  struct IntField {
    const char* key;
    int64_t Account::*field;
  };
  static const IntField kInts[] = {
      {"id", &Account::id},
      {"owner_user_id", &Account::ownerUserId},
      {"created_at", &Account::createdAt},
      {"updated_at", &Account::updatedAt},
      {"last_login_at", &Account::lastLoginAt},
      {"token_invalid_at", &Account::tokenInvalidAt},
  };
  for (const auto& f : kTexts)
    if (auto st = readText(o, f.key, a.*f.field); !st) return st.error();
  for (const auto& f : kInts)
    if (auto st = readInt(o, f.key, a.*f.field); !st) return st.error();
  // An absent or null "enabled" leaves the default, false.
  if (auto st = readBool(o, "enabled", a.enabled); !st) return st.error();
  return a;
}

std::string truncateText(std::string_view s, int limit) {
  std::string_view t = text::trim(s);
  // Without this return, a limit of 0 would turn any non-blank text into a lone ellipsis.
  if (limit <= 0) return std::string(t);
  size_t cut = prefixBytes(t, static_cast<size_t>(limit));
  // The ellipsis comes on top of the limit: "abcd" with limit 3 gives "abc…", four characters,
  // while limit 4 returns it unchanged.
  if (cut >= t.size()) return std::string(t);
  std::string out(t.substr(0, cut));
  out += "…";
  return out;
}

}  // namespace vorn
