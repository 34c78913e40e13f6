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
  std::string xcxOpenid;  // the device number: the account's key everywhere
  std::string openid;
  int64_t ownerUserId = 0;
  std::string userid;
  std::string nickname;
  std::string loginType;
  std::string token;         // credential
  std::string msdktoken;     // credential
  std::string userKey;      // credential
  std::string accessToken;  // credential
  std::string gameOpenid;
  std::string gameRoleid;
  std::string gameareaid;
  std::string gameServerid;
  std::string rolesJson;  // never part of the JSON form
  std::string remark;
  bool enabled = false;
  std::string tokenExpiresAt;  // kept as given, never interpreted
  std::string nodeId;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
  int64_t lastLoginAt = 0;
  int64_t tokenInvalidAt = 0;
  std::string tokenInvalidReason;

  // The checks of a login-path write; plain errors only.
  Status validate() const;
  // A copy with the four credentials masked, for display.
  Account masked() const;
  // The device number, or the openid when it is empty.
  const std::string& key() const { return xcxOpenid.empty() ? openid : xcxOpenid; }
  bool tokenInvalid() const { return tokenInvalidAt > 0; }
};

// The 24 keys in field order, all present.
void toJson(json::Writer& w, const Account& a);
// The same keys inside an object the caller opened, so views can add theirs.
void accountFields(json::Writer& w, const Account& a);
// Reads the same keys (case-insensitively; null and unknown keys ignored,
// rolesJson never). A value of the wrong type fails the whole record.
Result<Account> accountFromJson(const boost::json::value& v);

// A partial update: an absent member leaves its column alone; a present
// one is applied even when empty or false.
struct AccountPatch {
  std::optional<std::string> remark = std::nullopt;
  std::optional<bool> enabled = std::nullopt;
  std::optional<std::string> nickname = std::nullopt;
  std::optional<std::string> gameOpenid = std::nullopt;
  std::optional<std::string> gameRoleid = std::nullopt;
  std::optional<std::string> gameareaid = std::nullopt;
  std::optional<std::string> gameServerid = std::nullopt;
  std::optional<std::string> tokenExpiresAt = std::nullopt;
  std::optional<bool> clearTokenInvalid = std::nullopt;  // only true does something
};

struct ListFilter {
  int64_t ownerUserId = 0;  // 0 or less: every owner
  bool onlyEnabled = false;
  std::string keyword = {};  // trimmed; matched in nickname, remark, userid, gameRoleid
  int64_t limit = 0;    // 0 or less: no limit
};

// A node user; a row of `node_users`.
struct NodeUser {
  int64_t id = 0;
  std::string username;
  std::string role;  // "admin" or "user"
  bool enabled = false;
  std::string apiToken;
  int64_t apiTokenAt = 0;
  int64_t createdAt = 0;
  int64_t lastLoginAt = 0;
  int64_t previousLoginAt = 0;  // the sign-in before the latest, 0 for none
  std::string passwordHash;  // never written to JSON

  bool isAdmin() const { return role == "admin"; }
};

// The user object of API replies: nine keys, as a map (written in ascending
// key order). The administrators' listing masks the token and adds a key.
boost::json::object userView(const NodeUser& u);

// Trimmed, then cut to `limit` code points followed by "…" when longer;
// a limit of 0 or less only trims.
std::string truncateText(std::string_view s, int limit);

}  // namespace vorn
