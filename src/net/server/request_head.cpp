#include "net/server/internal/request_head.h"

#include "base/text.h"

namespace vorn::net {

void takeRequestHead(detail::HeadParserCore& parser, Request& req, std::string_view remote) {
  req.method = std::move(parser.method);
  req.uri = std::move(parser.target);
  std::string_view target = req.uri;
  if (text::hasPrefix(target, "http://") || text::hasPrefix(target, "https://")) {
    size_t p = target.find('/', target.find("://") + 3);
    if (p == std::string_view::npos) {
      req.uri = "/";
    } else {
      req.uri.erase(0, p);
    }
    target = req.uri;
  }
  // The texts are assigned, not built anew: a request reused for the
  // connection's next one keeps their room.
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  req.rawPath.assign(raw_path);
  if (q != std::string_view::npos) {
    req.rawQuery.assign(target.substr(q + 1));
  } else {
    req.rawQuery.clear();
  }
  if (raw_path.find('%') == std::string_view::npos) {
    req.path.assign(raw_path);
  } else {
    auto dec = text::unescape(raw_path, false);
    req.path.assign(dec ? std::string_view(*dec) : raw_path);
  }
  req.header = std::move(parser.fields);
  req.host.assign(req.header.get("Host"));
  if (req.remoteAddr != remote) req.remoteAddr.assign(remote);
  if (auto cl = parser.content_length()) {
    req.contentLength = static_cast<int64_t>(*cl);
  } else {
    req.contentLength = parser.chunked() ? -1 : 0;
  }
}

}  // namespace vorn::net
