/*
 * Parses addresses and CIDR blocks and tests membership. Both families share one 16-byte form,
 * IPv4 being stored behind the ::ffff prefix, so a single comparison loop serves both and an IPv4
 * prefix length is shifted by 96.
 */
#include "base/ip_net.h"

#include <arpa/inet.h>

#include <charconv>
#include <fmt/format.h>

namespace vorn {

namespace {
constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool isMapped(const std::array<unsigned char, 16>& a) {
  for (size_t i = 0; i < 12; ++i)
    if (a[i] != kMapped[i]) return false;
  return true;
}
}  // namespace

std::optional<std::array<unsigned char, 16>> parseIP(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string s(text);
  std::array<unsigned char, 16> out{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    for (size_t i = 0; i < 12; ++i) out[i] = kMapped[i];
    for (size_t i = 0; i < 4; ++i) out[12 + i] = v4[i];
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool isLoopback(const std::array<unsigned char, 16>& a) {
  if (isMapped(a)) return a[12] == 127;
  for (size_t i = 0; i < 15; ++i)
    if (a[i] != 0) return false;
  return a[15] == 1;
}

bool IPNet::contains(const std::array<unsigned char, 16>& addr) const {
  int left = bits;
  for (size_t i = 0; i < 16 && left > 0; ++i, left -= 8) {
    unsigned mask = left >= 8 ? 0xFFu : (0xFFu << (8 - left)) & 0xFFu;
    if ((addr[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

Result<IPNet> parseIPNet(std::string_view text) {
  auto bad = [&] { return Error(fmt::format("-trusted-proxy 需写成 CIDR（如 10.0.0.0/8 或 fd00::/8），收到 {}", text)); };
  size_t slash = text.find('/');
  auto ip = parseIP(text.substr(0, slash));
  if (!ip) return bad();
  bool v4 = isMapped(*ip) && text.substr(0, slash).find(':') == std::string_view::npos;
  int max = v4 ? 32 : 128;
  int len = max;
  if (slash != std::string_view::npos) {
    std::string_view n = text.substr(slash + 1);
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), len);
    // from_chars stops at the first non-digit, so the end pointer must be checked to refuse "8x".
    if (n.empty() || ec != std::errc() || p != n.data() + n.size() || len < 0 || len > max) return bad();
  }
  IPNet net;
  net.ip = *ip;
  net.bits = v4 ? len + 96 : len;
  return net;
}

}  // namespace vorn
