// Random tokens and their storage hashes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

// n bytes from the system's secure random source as unpadded base64url
// (43 characters for 32 bytes). Failure: "生成随机串失败: <cause>".
Result<std::string> randomToken(size_t n);

// SHA-256 of the token's bytes as 64 lowercase hex digits. Only this hash of
// a page-session token is stored.
std::string hashToken(std::string_view token);

// "vorn_" and a random token of 32 bytes: 48 characters.
Result<std::string> newAPIToken();

}  // namespace vorn
