/*
 * Checks user names, passwords and roles, and makes the secrets of sign-in: a bcrypt hash for a
 * password, a token with its hash for a session. hashPassword and verifyPassword are a pair, since
 * the string the first returns is the setting the second hands back to crypt_r. hashPassword does
 * not run validatePassword, so the password policy has to be applied by its caller.
 */
#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>

#include "auth/auth.h"
#include "base/config.h"
#include "base/text.h"

namespace vorn {

namespace {

// Plain ranges instead of isalpha: the answer does not depend on the locale, and bytes of
// multi-byte UTF-8 characters are never letters.
bool asciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

Status validateUsername(std::string_view name_in) {
  // Only the trimmed text is judged and it is not handed back: " ann " can pass, so the caller has
  // to trim before storing.
  std::string_view name = text::trim(name_in);
  size_t n = text::runeCount(name);
  if (n < kUsernameMinRunes || n > kUsernameMaxRunes)
    return Error(fmt::format("用户名长度需在 {}-{} 位之间", kUsernameMinRunes, kUsernameMaxRunes));
  for (unsigned char c : name) {
    if (!asciiLetter(c) && !asciiDigit(c) && c != '_' && c != '-')
      return Error("用户名只能包含字母、数字、下划线或中划线");
  }
  return Status::success();
}

Status validatePassword(std::string_view password) {
  // Both limits count bytes, so a three-byte UTF-8 character counts as three.
  if (password.size() < kPasswordMinBytes) return Error(fmt::format("口令至少 {} 位", kPasswordMinBytes));
  if (password.size() > kPasswordMaxBytes) return Error(fmt::format("口令过长（最多 {} 字节）", kPasswordMaxBytes));
  bool letter = false, digit = false;
  for (unsigned char c : password) {
    letter = letter || asciiLetter(c);
    digit = digit || asciiDigit(c);
  }
  if (!letter || !digit) return Error("口令需同时包含字母与数字");
  return Status::success();
}

// Blank input means the ordinary role; " Admin " comes back as "admin".
Result<std::string> normalizeRole(std::string_view role) {
  std::string r = text::lower(text::trim(role));
  if (r.empty() || r == "user") return std::string("user");
  if (r == "admin") return r;
  return Error(fmt::format("角色只能是 {} 或 {}", "admin", "user"));
}

Result<std::string> hashPassword(std::string_view password, int cost) {
  // crypt_r reads a C string: a NUL inside would silently cut the password.
  if (password.find('\0') != std::string_view::npos) return Error("生成口令哈希失败: 口令含有空字符");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt itself. The cost is a power of two:
  // 12 means 4096 rounds.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) == nullptr)
    return Error(std::string("生成口令哈希失败: ") + std::strerror(errno));
  // crypt_data is tens of kilobytes, so it goes on the heap; one per call lets threads hash at the
  // same time.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), salt, data.get());
  if (out == nullptr || out[0] != '$')
    return Error(std::string("生成口令哈希失败: ") + std::strerror(errno ? errno : EINVAL));
  return std::string(out);
}

bool verifyPassword(std::string_view hash, std::string_view password) {
  // Only bcrypt hashes: crypt_r's failure tokens ("*0") and weaker schemes
  // must never compare equal.
  if (hash.size() < 4 || !text::hasPrefix(hash, "$2")) return false;
  // crypt_r would stop at the NUL, and "abc\0x" would match the hash of "abc".
  if (password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), setting(hash);
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] != '$') return false;
  size_t n = std::strlen(out);
  // CRYPTO_memcmp needs equal lengths, hence the size test first. Its time does not show where the
  // bytes differ.
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

Result<SessionToken> newSessionToken() {
  auto t = randomToken(kSessionTokenBytes);
  if (!t) return t.error();
  SessionToken s;
  // Hash first: the move on the next line empties *t.
  s.hash = hashToken(*t);
  s.token = std::move(*t);
  return s;
}

}  // namespace vorn
