// Reply conventions shared by every handler: JSON replies and error objects,
// store-error statuses, request checks, relative redirects, id parsing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "net/hop_headers.h"

namespace vorn {

using net::awaitable;
using net::Request;
using net::ResponseWriter;

inline constexpr std::string_view kJSONContentType = "application/json; charset=UTF-8";

// Writes an encoded JSON value (without newline) as the reply.
awaitable<void> writeJSON(ResponseWriter& w, int status, std::string_view encoded);
awaitable<void> writeJSON(ResponseWriter& w, int status, const json::Writer& v);
awaitable<void> writeDetail(ResponseWriter& w, int status, std::string_view detail);
// 413 for a body over the endpoint's cap: nothing of it is used.
awaitable<void> writeBodyTooLarge(ResponseWriter& w);

std::string detailOf(const Error& e);
awaitable<void> writeErrorReply(ResponseWriter& w, const Error& e);

bool requireJSONBody(const Request& r);
bool sameOrigin(const Request& r);
void redirectRelative(ResponseWriter& w, std::string_view target);
void loginRedirect(ResponseWriter& w, const Request& r);
std::string sanitizeNext(std::string_view s);
Result<int64_t> parseID(std::string_view s);

// Reads at most limit body bytes and decodes the first JSON value; the error
// text is the decoder's ("EOF" for an empty body).
awaitable<Result<boost::json::value>> decodeBody(Request& r, size_t limit);

}  // namespace vorn
