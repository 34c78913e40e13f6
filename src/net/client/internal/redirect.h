// Following a redirect: where it goes and what of the request goes along.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <optional>
#include <string>

#include "net/http.h"

namespace vorn::net {

// A redirect's own body is read and dropped up to this size so its
// connection can be reused; a larger one closes the connection.
constexpr size_t kRedirectDrain = 64 * 1024;

inline bool isRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The fields that go no further: those describing a body no longer sent
// (dropBody), and credentials when the target is another origin.
void stripForRedirect(Headers& h, bool dropBody, bool otherOrigin);
// location resolved against base, without its fragment; none when either
// does not parse.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location);

}  // namespace vorn::net
