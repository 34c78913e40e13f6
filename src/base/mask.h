// How tokens appear in logs and listings.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// A credential for display: empty stays empty; up to 8 bytes "***";
// otherwise the first 6 bytes, "***", the last 2 bytes.
std::string maskSecret(std::string_view s);

// A device number or session id for logs: up to 12 bytes whole, otherwise
// the first 8 bytes and "…".
std::string shortText(std::string_view s);

// "-" for none; first 12 bytes + "…" when longer than 12; else first 4 + "***".
std::string cliMask(std::string_view token);

// The request URI with every "token" query value masked.
std::string maskTokenInURI(std::string_view uri);

// The request URI with every "session_id" query value longer than 12 bytes
// cut to its first 8 bytes and "…": a login session id confirms a login.
std::string shortenSessionInURI(std::string_view uri);

}  // namespace vorn
