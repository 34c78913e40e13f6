#include "relay/single_login_owner.h"

#include <charconv>
#include <string>

#include "base/logging.h"
#include "base/text.h"
#include "store/store.h"

namespace vorn {

namespace {

// A base-10 integer with an optional sign, as the whole text.
bool parseInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<NodeUser> resolveSingleLoginOwner(UserRepo& users, std::string_view setting) {
  std::string_view want = text::trim(setting);
  if (!want.empty()) {
    // Lookup errors count as a miss: the fallback still gives an owner.
    if (int64_t id = 0; parseInt(want, id)) {
      if (auto u = users.getUserByID(id)) return *u;
    }
    if (auto u = users.getUserByName(want)) return *u;
    logf("[node] -single-login-owner={} 未匹配到用户，回退到最小 id 的管理员", want);
  }
  auto admin = users.adminUserID();
  if (!admin) return admin.error();
  return users.getUserByID(*admin);
}

}  // namespace vorn
