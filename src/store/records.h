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

// A device number is an identifier: short, and without control bytes that
// would break log lines or the upstream query it is written into.
inline constexpr size_t kXcxOpenidMaxBytes = 128;
// Empty when xcx is a device number an account may have; else why not.
std::string xcxOpenidProblem(std::string_view xcx);

// A listing keyword longer than this is cut: LIKE over long columns costs
// in proportion to it.
inline constexpr size_t kKeywordMaxChars = 64;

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

// Byte length of the first n code points of s (all of s when shorter).
size_t prefixBytes(std::string_view s, size_t n);
// Trimmed, then cut to `limit` code points followed by "…" when longer;
// a limit of 0 or less only trims.
std::string truncateText(std::string_view s, int limit);

}  // namespace vorn
