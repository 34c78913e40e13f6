// Turning a parsed request head into the Request a handler sees; the server
// does it for every request, the router's fuzz target for its inputs.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <string_view>

#include "net/http.h"
#include "net/internal/head_parser.h"

namespace vorn::net {

// Moves a parsed request head into req: method, target split into path and
// query (an absolute-form target keeps only its path), fields, Host, peer
// address and body length (-1 when chunked).
void takeRequestHead(detail::HeadParserCore& parser, Request& req, std::string_view remote);

}  // namespace vorn::net
