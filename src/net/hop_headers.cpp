#include "net/hop_headers.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/text.h"

namespace vorn::net {

bool isHopHeader(std::string_view name) {
  // Asked for every field of every relayed message: only names of a length
  // in the set are compared.
  static constexpr auto kByLength = [] {
    std::array<uint16_t, 24> m{};
    for (size_t i = 0; i < kHopHeaders.size(); ++i) m[kHopHeaders[i].size()] |= static_cast<uint16_t>(1u << i);
    return m;
  }();
  if (name.size() >= kByLength.size()) return false;
  for (unsigned bits = kByLength[name.size()]; bits != 0; bits &= bits - 1)
    if (iequals(name, kHopHeaders[static_cast<size_t>(__builtin_ctz(bits))])) return true;
  return false;
}

void copyHeader(Headers& dst, const Headers& src) {
  // Into empty fields (the usual case) there is nothing to replace.
  bool fresh = dst.empty();
  for (auto it = src.begin(); it != src.end(); ++it) {
    const auto& [k, v] = *it;
    if (isHopHeader(k)) continue;
    if (!fresh) {
      // The first value of a name replaces what dst had; later ones add to it.
      bool seen = false;
      for (auto p = src.begin(); p != it && !seen; ++p) seen = iequals(p->first, k);
      if (!seen) dst.del(k);
    }
    dst.addCanonical(k, v);
  }
}

namespace {
void removeTokens(Headers& dst, std::string_view connection) {
  std::string_view rest = connection;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view tok = text::trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!tok.empty()) dst.del(tok);
  }
}
}  // namespace

void removeConnectionTokens(Headers& dst, const Headers& src) {
  for (const auto& [k, v] : src)
    if (iequals(k, "Connection")) removeTokens(dst, v);
}

void moveHeader(Headers& dst, Headers&& src) {
  if (!dst.empty()) {
    copyHeader(dst, src);
    removeConnectionTokens(dst, src);
    return;
  }
  auto entries = src.release();
  std::string connection;  // its values; Connection is itself hop-by-hop
  for (const auto& [k, v] : entries) {
    if (k.size() == 10 && iequals(k, "Connection")) {
      connection += v;
      connection += ',';
    }
  }
  std::erase_if(entries, [](const Headers::Entry& e) { return isHopHeader(e.first); });
  dst.assign(std::move(entries));
  if (!connection.empty()) removeTokens(dst, connection);
}

awaitable<bool> flushBuffer(const BufferWriter& b, ResponseWriter& w) {
  copyHeader(w.header(), b.headers());
  w.writeHeader(b.status());
  co_return co_await w.write(b.body());
}

awaitable<bool> flushBuffer(BufferWriter&& b, ResponseWriter& w) {
  moveHeader(w.header(), std::move(b.header()));
  w.writeHeader(b.status());
  co_return co_await w.write(b.body());
}

}  // namespace vorn::net
