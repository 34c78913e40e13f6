#include "auth/token.h"

#include <vector>

#include "base/text.h"

namespace vorn {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string extractAPIToken(const net::Request& r) {
  auto parts = fields(text::trim(r.header.get("Authorization")));
  if (parts.size() == 2 && text::lower(parts[0]) == "bearer") return std::string(parts[1]);
  if (parts.size() == 1) return std::string(parts[0]);
  if (auto t = text::trim(r.header.get("X-Node-Token")); !t.empty()) return std::string(t);
  return std::string(text::trim(r.queryValue("token")));
}

}  // namespace vorn
