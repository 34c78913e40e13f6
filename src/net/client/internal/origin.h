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

// The request target ("/path?query") is the part of the URL it was parsed
// from at [targetAt, targetAt + targetLen), after a "/" when the URL has no
// path: kept as a place, not a copy.
struct Origin {
  std::shared_ptr<const Site> site;
  size_t targetAt = 0;
  size_t targetLen = 0;
  bool rootSlash = false;

  void appendTarget(std::string& out, std::string_view url) const {
    if (rootSlash) out.push_back('/');
    out.append(url.substr(targetAt, targetLen));
  }
};

// Calls to one upstream share their scheme and authority: the last one
// parsed on this thread is reused when only the path and query differ.
// The target refers to url, which must be the text later requested.
Result<Origin> parseOrigin(std::string_view url);

// An HTTP token (a method or a field name).
bool isToken(std::string_view s);

}  // namespace vorn::net
