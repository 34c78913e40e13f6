// The records of the local store: companion accounts, their partial update
// and listing filter, and node users; with their JSON forms and the text
// helpers that show them safely.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorn {

// One companion account; a row of `accounts`. Moments are Unix seconds.
struct Account {
  int64_t id = 0;
  std::string xcx_openid;  // the device number: the account's key everywhere
  std::string openid;
  int64_t owner_user_id = 0;
  std::string userid;
  std::string nickname;
  std::string login_type;
  std::string token;         // credential
  std::string msdktoken;     // credential
  std::string user_key;      // credential
  std::string access_token;  // credential
  std::string game_openid;
  std::string game_roleid;
  std::string gameareaid;
  std::string game_serverid;
  std::string roles_json;  // never part of the JSON form
  std::string remark;
  bool enabled = false;
  std::string token_expires_at;  // kept as given, never interpreted
  std::string node_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t last_login_at = 0;
  int64_t token_invalid_at = 0;
  std::string token_invalid_reason;

  // The checks of a login-path write; plain errors only.
  Status Validate() const;
  // A copy with the four credentials masked, for display.
  Account Masked() const;
  // The device number, or the openid when it is empty.
  const std::string& Key() const { return xcx_openid.empty() ? openid : xcx_openid; }
  bool TokenInvalid() const { return token_invalid_at > 0; }
};

// The 24 keys in field order, all present.
void to_json(json::Writer& w, const Account& a);
// The same keys inside an object the caller opened, so views can add theirs.
void account_fields(json::Writer& w, const Account& a);
// Reads the same keys (case-insensitively; null and unknown keys ignored,
// roles_json never). A value of the wrong type fails the whole record.
Result<Account> account_from_json(const boost::json::value& v);

// A partial update: an absent member leaves its column alone; a present
// one is applied even when empty or false.
struct AccountPatch {
  std::optional<std::string> remark = std::nullopt;
  std::optional<bool> enabled = std::nullopt;
  std::optional<std::string> nickname = std::nullopt;
  std::optional<std::string> game_openid = std::nullopt;
  std::optional<std::string> game_roleid = std::nullopt;
  std::optional<std::string> gameareaid = std::nullopt;
  std::optional<std::string> game_serverid = std::nullopt;
  std::optional<std::string> token_expires_at = std::nullopt;
  std::optional<bool> clear_token_invalid = std::nullopt;  // only true does something
};

struct ListFilter {
  int64_t owner_user_id = 0;  // 0 or less: every owner
  bool only_enabled = false;
  std::string keyword = {};  // trimmed; matched in nickname, remark, userid, game_roleid
  int64_t limit = 0;    // 0 or less: no limit
};

// A node user; a row of `node_users`.
struct NodeUser {
  int64_t id = 0;
  std::string username;
  std::string role;  // "admin" or "user"
  bool enabled = false;
  std::string api_token;
  int64_t api_token_at = 0;
  int64_t created_at = 0;
  int64_t last_login_at = 0;
  std::string password_hash;  // never written to JSON

  bool IsAdmin() const { return role == "admin"; }
};

// The user object of API replies: nine keys, as a map (written in ascending
// key order). The administrators' listing masks the token and adds a key.
boost::json::object userView(const NodeUser& u);

// A credential for display: empty stays empty; up to 8 bytes "***";
// otherwise the first 6 bytes, "***", the last 2 bytes.
std::string maskSecret(std::string_view s);

// Trimmed, then cut to `limit` code points followed by "…" when longer;
// a limit of 0 or less only trims.
std::string truncateText(std::string_view s, int limit);

// A device number or session id for logs: up to 12 bytes whole, otherwise
// the first 8 bytes and "…".
std::string shortText(std::string_view s);

}  // namespace vorn
