// Address blocks in CIDR form, IPv4 and IPv6, for telling which peers may
// speak for a client (trusted proxies).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

struct IPNet {
  std::array<unsigned char, 16> ip{};  // IPv4 as its IPv4-mapped IPv6 form
  int bits = 128;                      // prefix length over the 16 bytes

  bool contains(const std::array<unsigned char, 16>& addr) const;
};

// "10.0.0.0/8", "fd00::/8", or a bare address (one host).
Result<IPNet> parseIPNet(std::string_view text);
// An IP literal ("[v6]" allowed) as 16 bytes; none when it is not one.
std::optional<std::array<unsigned char, 16>> parseIP(std::string_view text);
bool isLoopback(const std::array<unsigned char, 16>& addr);

}  // namespace vorn
