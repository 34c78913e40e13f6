/*
 * Turns a user record into the JSON object of API replies; the token goes in unmasked, the
 * password hash not at all.
 */
#include "auth/user_view.h"

namespace vorn {

boost::json::object userView(const NodeUser& u) {
  boost::json::object o;
  o["id"] = u.id;
  o["username"] = u.username;
  o["role"] = u.role;
  o["enabled"] = u.enabled;
  o["is_admin"] = u.isAdmin();
  o["api_token"] = u.apiToken;
  o["api_token_at"] = u.apiTokenAt;
  o["created_at"] = u.createdAt;
  o["last_login_at"] = u.lastLoginAt;
  return o;
}

}  // namespace vorn
