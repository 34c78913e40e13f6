/*
 * Moves a parsed head into the request handlers see, leaving the parser's method, target and
 * fields moved from. The target is reduced to path and query before the path is decoded, so an
 * escaped "?" stays in the path.
 */
#include "net/server/internal/request_head.h"

#include "base/text.h"

namespace vorn::net {

void takeRequestHead(detail::HeadParserCore& parser, Request& req, std::string_view remote) {
  req.method = std::move(parser.method);
  std::string target = std::move(parser.target);
  if (text::hasPrefix(target, "http://") || text::hasPrefix(target, "https://")) {
    size_t p = target.find('/', target.find("://") + 3);
    target = p == std::string::npos ? "/" : target.substr(p);
  }
  size_t q = target.find('?');
  req.rawPath = target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  req.uri = std::move(target);
  auto dec = text::unescape(req.rawPath, false);
  req.path = dec ? std::move(*dec) : req.rawPath;
  req.header = std::move(parser.fields);
  req.host = req.header.get("Host");
  req.remoteAddr = remote;
  if (auto cl = parser.content_length()) {
    req.contentLength = static_cast<int64_t>(*cl);
  } else {
    // -1 marks a chunked body, whose length is unknown.
    req.contentLength = parser.chunked() ? -1 : 0;
  }
}

}  // namespace vorn::net
