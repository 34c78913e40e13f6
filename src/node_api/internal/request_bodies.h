// The bodies the account endpoints take in: the sync list, the patch object
// and the center server's profile reply. Decoding only; no store work.
#pragma once
#ifndef VORN_NODE_API_INTERNAL
#error "node_api internal header"
#endif

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/records.h"

namespace vorn {

// {"accounts": [...]} or a bare array of account objects; entries in body
// order, none for a null entry. Any other shape, or an entry that is not
// an account object, fails the whole body, so nothing is half-stored.
Result<std::vector<std::optional<Account>>> decodeSyncBody(std::string_view body);

// remark, enabled, nickname and clearTokenInvalid; absent or null keys
// stay unset, other keys are ignored. A value of the wrong type fails with
// the decoder's text.
Result<AccountPatch> decodePatchBody(const boost::json::value& body);
// Whether the patch gives any of the four keys.
bool patchGivesAnything(const AccountPatch& p);

// The part of GET /api/user/profile a refresh uses.
struct Profile {
  std::string nickname;
  std::string loginType;
  std::string accessToken;
  boost::json::array roles;
};
Result<Profile> decodeProfile(std::string_view body);

// The account a refresh merges: key and owner of the stored account, the
// profile's nickname, login type and access token (trimmed) and, when it
// has roles, the roles and the main role's game ids (the login relay's
// main-role rule).
Account refreshedAccount(const Account& stored, const Profile& p);

}  // namespace vorn
