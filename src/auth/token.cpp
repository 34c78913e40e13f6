/*
 * Finds a request's API token by trying its sources in turn. firstFields cuts the Authorization
 * header into words, and extractAPIToken tells the header's form by their number.
 */
#include "auth/token.h"

#include "base/text.h"

namespace vorn {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The first two blank-separated fields of s; n counts fields up to three.
struct Fields {
  std::string_view f[2];
  size_t n = 0;
};

Fields firstFields(std::string_view s) {
  Fields out;
  size_t i = 0;
  // Three is enough to tell exactly two words from more.
  while (i < s.size() && out.n < 3) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i == start) break;
    if (out.n < 2) out.f[out.n] = s.substr(start, i - start);
    ++out.n;
  }
  return out;
}

}  // namespace

std::string extractAPIToken(const net::Request& r) {
  auto parts = firstFields(text::trim(r.header.get("Authorization")));
  // Another scheme, or more than two words, falls through to the next source.
  if (parts.n == 2 && net::iequals(parts.f[0], "bearer")) return std::string(parts.f[1]);
  if (parts.n == 1) return std::string(parts.f[0]);
  if (auto t = text::trim(r.header.get("X-Node-Token")); !t.empty()) return std::string(t);
  return std::string(text::trim(r.queryValue("token")));
}

}  // namespace vorn
