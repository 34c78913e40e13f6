#include "net/client/internal/origin.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <array>
#include <charconv>

#include "base/text.h"

namespace vorn::net {

using error_code = boost::system::error_code;

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Path and query characters a URI allows, escapes well formed; no fragment.
bool plainTarget(std::string_view t) {
  // '#' is left out, so a URL with a fragment takes the full parse, which leaves the fragment out
  // of the target.
  static const auto kAllowed = [] {
    std::array<bool, 256> a{};
    for (int c = 'a'; c <= 'z'; ++c) a[static_cast<size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) a[static_cast<size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) a[static_cast<size_t>(c)] = true;
    for (char c : std::string_view("-._~!$&'()*+,;=:@/?")) a[static_cast<unsigned char>(c)] = true;
    return a;
  }();
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (kAllowed[c]) continue;
    // Both hex digits must lie inside t: "/%2" has size 3 and fails at i = 1, since i + 2 is 3.
    if (c != '%' || i + 2 >= t.size() || !isHex(t[i + 1]) || !isHex(t[i + 2])) return false;
    i += 2;
  }
  return true;
}

Result<Origin> parseOriginSlow(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error("parse \"" + std::string(url) + "\": invalid URL");
  std::string scheme = text::lower(u->scheme());
  if (scheme != "http" && scheme != "https") return Error("unsupported protocol scheme \"" + scheme + "\"");
  auto site = std::make_shared<Site>();
  Site& o = *site;
  o.tls = scheme == "https";
  o.host = text::lower(u->host_address());
  if (o.host.empty()) return Error("no Host in request URL");
  std::string def = o.tls ? "443" : "80";
  o.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : def;
  bool v6 = u->host_type() == boost::urls::host_type::ipv6;
  std::string h = v6 ? "[" + o.host + "]" : o.host;
  o.hostHeader = o.port == def ? h : h + ":" + o.port;
  o.key = scheme + "://" + h + ":" + o.port;
  unsigned port = 0;
  auto [end, perr] = std::from_chars(o.port.data(), o.port.data() + o.port.size(), port);
  error_code aec;
  auto addr = asio::ip::make_address(o.host, aec);
  if (!aec && perr == std::errc() && end == o.port.data() + o.port.size() && port <= 65535) {
    o.endpoint.emplace(addr, static_cast<uint16_t>(port));
  }
  Origin out;
  out.site = std::move(site);
  // The path and "?query" follow each other in the URL's text.
  std::string_view path = u->encoded_path();
  out.rootSlash = path.empty();
  size_t at = static_cast<size_t>(path.data() - url.data());
  size_t stop = at + path.size();
  if (u->has_query()) {
    std::string_view q = u->encoded_query();
    if (path.empty()) at = static_cast<size_t>(q.data() - url.data()) - 1;
    stop = static_cast<size_t>(q.data() - url.data()) + q.size();
  } else if (path.empty()) {
    at = stop = 0;
  }
  out.targetAt = at;
  out.targetLen = stop - at;
  return out;
}

}  // namespace

Result<Origin> parseOrigin(std::string_view url) {
  thread_local std::string last_prefix;  // "scheme://authority"
  thread_local std::shared_ptr<const Site> last_site;
  auto ends_authority = [](char c) { return c == '/' || c == '?' || c == '#'; };
  if (last_site && text::hasPrefix(url, last_prefix) &&
      (url.size() == last_prefix.size() || ends_authority(url[last_prefix.size()]))) {
    std::string_view rest = url.substr(last_prefix.size());
    if (plainTarget(rest)) {
      Origin o;
      o.site = last_site;
      o.rootSlash = rest.empty() || rest.front() == '?';
      o.targetAt = last_prefix.size();
      o.targetLen = rest.size();
      return o;
    }
  }
  auto o = parseOriginSlow(url);
  size_t scheme_end = url.find("://");
  if (o && scheme_end != std::string_view::npos) {
    size_t auth_end = scheme_end + 3;
    while (auth_end < url.size() && !ends_authority(url[auth_end])) ++auth_end;
    last_prefix.assign(url.substr(0, auth_end));
    last_site = o->site;
  }
  return o;
}

bool isToken(std::string_view s) {
  // Starts from visible ASCII and takes out the delimiters, so spaces, control characters and
  // bytes from 0x80 up are refused.
  static const auto kTokenChar = [] {
    std::array<bool, 256> t{};
    for (int c = 0x21; c < 0x7f; ++c) t[static_cast<size_t>(c)] = true;
    for (char c : std::string_view("\"(),/:;<=>?@[\\]{}")) t[static_cast<unsigned char>(c)] = false;
    return t;
  }();
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!kTokenChar[c]) return false;
  return true;
}

}  // namespace vorn::net
