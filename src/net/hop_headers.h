// Header rules of a relay: the hop-by-hop set, the header copier, and the
// hand-over of a buffered reply to a live one.
#pragma once

#include <array>
#include <string_view>

#include "net/http.h"

namespace vorn::net {

// Never copied in either direction; the relay frames bodies itself, so
// Content-Length is among them.
inline constexpr std::array<std::string_view, 10> kHopHeaders = {
    "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Trailers",   "Transfer-Encoding",  "Upgrade",             "Content-Length",
};

// Compared in canonical form, so "TE" and "te" are "Te".
bool isHopHeader(std::string_view name);

// For each name of src outside the hop-by-hop set: drop it from dst, then
// add every value of src under it in order. Names only dst has stay.
void copyHeader(Headers& dst, const Headers& src);

// copyHeader and then removeConnectionTokens, taking the values of src.
void moveHeader(Headers& dst, Headers&& src);

// Removes the fields that a Connection header of src names ("Connection:
// X-Trace" makes X-Trace hop-by-hop too).
void removeConnectionTokens(Headers& dst, const Headers& src);

// Writes a buffered reply to w: headers without hop-by-hop ones, the status,
// the body in one piece. False when w could not take it.
awaitable<bool> flushBuffer(const BufferWriter& b, ResponseWriter& w);
// The same for a reply not needed afterwards: its fields are moved, not copied.
awaitable<bool> flushBuffer(BufferWriter&& b, ResponseWriter& w);

}  // namespace vorn::net
