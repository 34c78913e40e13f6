// Where an upstream URL goes: scheme, host, port and the request target,
// parsed once per origin and shared by every call to it.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace vorn::net {

// Where a connection goes: shared by every request to that origin.
struct Site {
  bool tls = false;
  std::string host;         // name or address, without brackets
  std::string port;
  std::string hostHeader;  // "name[:port]"
  std::string key;          // pool key "scheme://host:port"
  // When host is an IP address: where to connect, with no lookup.
  std::optional<asio::ip::tcp::endpoint> endpoint;
};

struct Origin {
  std::shared_ptr<const Site> site;
  std::string target;  // "/path?query"
};

// Calls to one upstream share their scheme and authority: the last one
// parsed on this thread is reused when only the path and query differ.
Result<Origin> parseOrigin(std::string_view url);

// An HTTP token (a method or a field name).
bool isToken(std::string_view s);

}  // namespace vorn::net
