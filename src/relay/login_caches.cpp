#include "relay/login_caches.h"

namespace vorn {

void SessionCache::put(std::string_view session_id, LoginData data) {
  if (session_id.empty() || !data) return;
  map_.put(session_id, std::move(data));
}

LoginData SessionCache::get(std::string_view session_id) {
  LoginData out;
  if (!map_.get(session_id, out)) return nullptr;
  return out;
}

size_t SessionCache::count() { return map_.count(); }

void OwnerCache::put(std::string_view session_id, int64_t owner_id) {
  if (session_id.empty() || owner_id < 1) return;
  map_.put(session_id, owner_id);
}

int64_t OwnerCache::get(std::string_view session_id) {
  if (session_id.empty()) return 0;
  int64_t out = 0;
  return map_.get(session_id, out) ? out : 0;
}

size_t OwnerCache::count() { return map_.count(); }

}  // namespace vorn
