/*
 * Makes tokens by spelling OpenSSL's random bytes in a URL-friendly alphabet, and turns a token
 * into a hex digest by which it can be stored and compared.
 */
#include "base/token_gen.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace vorn {

namespace {

std::string base64url(const unsigned char* p, size_t n) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length: 32 bytes give 130 / 3 = 43, which is ten full groups (40
  // characters) and 3 for the two bytes left over.
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

Result<std::string> randomToken(size_t n) {
  std::vector<unsigned char> buf(n);
  // With n of 0 the generator is not asked and the token is an empty string.
  if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    char msg[256];
    ERR_error_string_n(ERR_get_error(), msg, sizeof msg);
    return Error(std::string("生成随机串失败: ") + msg);
  }
  return base64url(buf.data(), n);
}

std::string hashToken(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // EVP_Digest sets len to 32 for SHA-256, so 64 characters are reserved, two for each byte.
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

Result<std::string> newAPIToken() {
  auto t = randomToken(32);
  if (!t) return t.error();
  return "vorn_" + *t;
}

}  // namespace vorn
