#include "relay/node_credentials.h"

#include <algorithm>

namespace vorn {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view cookieNameOf(std::string_view pair) { return text::trim(pair.substr(0, pair.find('='))); }

// A Cookie value without the pairs of that name; empty when none is left.
std::string withoutCookie(std::string_view line, std::string_view name) {
  std::string out;
  std::string_view rest = line;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view part = text::trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (part.empty() || cookieNameOf(part) == name) continue;
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

}  // namespace

bool holdsNodeToken(std::string_view authorization) {
  // One word, or "Bearer" and one word, between blanks.
  auto skip = [&](size_t i, bool blanks) {
    while (i < authorization.size() && blank(authorization[i]) == blanks) ++i;
    return i;
  };
  size_t first = skip(0, true), first_end = skip(first, false);
  size_t second = skip(first_end, true), second_end = skip(second, false);
  std::string_view token = authorization.substr(first, first_end - first);
  if (second < authorization.size()) {
    if (skip(second_end, true) < authorization.size() || !net::iequals(token, "bearer")) return false;
    token = authorization.substr(second, second_end - second);
  }
  return text::hasPrefix(token, "vorn_");
}

NodeCredentials::Pass NodeCredentials::pass(std::string_view name, std::string_view value, std::string& rest) const {
  if (net::iequals(name, "X-Node-Token")) return Pass::Drop;
  if (net::iequals(name, "Authorization")) return holdsNodeToken(value) ? Pass::Drop : Pass::Keep;
  if (!net::iequals(name, "Cookie") || value.find(cookieName_) == std::string_view::npos) return Pass::Keep;
  rest = withoutCookie(value, cookieName_);
  return rest.empty() ? Pass::Drop : Pass::Rewrite;
}

void NodeCredentials::stripReply(net::Headers& h) const {
  const std::string* any = h.find("Set-Cookie");
  if (any == nullptr) return;
  std::vector<std::string> kept;
  bool dropped = false;
  for (auto& line : h.values("Set-Cookie")) {
    if (cookieNameOf(line.substr(0, line.find(';'))) == cookieName_) {
      dropped = true;
    } else {
      kept.push_back(std::move(line));
    }
  }
  if (!dropped) return;
  h.del("Set-Cookie");
  for (auto& line : kept) h.add("Set-Cookie", std::move(line));
}

void NodeCredentials::stripQuery(text::QueryPairs& q) {
  std::erase_if(q, [](const auto& kv) { return kv.first == kTokenQueryKey; });
}

bool NodeCredentials::mayHoldToken(std::string_view rawQuery) {
  return rawQuery.find(kTokenQueryKey) != std::string_view::npos || rawQuery.find('%') != std::string_view::npos;
}

}  // namespace vorn
