#include "net/client/internal/redirect.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace vorn::net {

void stripForRedirect(Headers& h, bool dropBody, bool otherOrigin) {
  if (dropBody) {
    for (const char* k : {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"}) h.del(k);
  }
  // Credentials meant for one origin stay with it.
  if (otherOrigin) {
    for (const char* k : {"Authorization", "Proxy-Authorization", "Cookie", "X-Service-Key", "X-Node-Token"}) h.del(k);
  }
}

std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*b, *ref, dest)) return std::nullopt;
  dest.remove_fragment();
  return std::string(dest.buffer());
}

}  // namespace vorn::net
