/*
 * Header rules for passing a message on: copy_header replaces the target's fields while leaving
 * out hop-by-hop ones, and flush_buffer uses it to send a buffered reply as a whole.
 */
#include "net/relay.h"

#include <vector>

#include "base/text.h"

namespace vorn::net {

bool is_hop_header(std::string_view name) {
  std::string c = canonical_header_key(name);
  for (auto h : kHopHeaders)
    if (c == h) return true;
  return false;
}

void copy_header(Headers& dst, const Headers& src) {
  std::vector<std::string_view> done;
  for (const auto& [k, v] : src) {
    if (is_hop_header(k)) continue;
    bool seen = false;
    for (auto d : done) seen = seen || iequals(d, k);
    // Just the first field of a name clears dst, so two Set-Cookie fields in src both arrive
    // instead of the second erasing the first.
    if (!seen) {
      dst.del(k);
      done.push_back(k);
    }
    dst.add(k, v);
  }
}

// With "Connection: close, X-Trace" in src, dst loses any fields named close and X-Trace.
void remove_connection_tokens(Headers& dst, const Headers& src) {
  for (const auto& v : src.values("Connection")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view tok = text::trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!tok.empty()) dst.del(tok);
    }
  }
}

awaitable<bool> flush_buffer(const BufferWriter& b, ResponseWriter& w) {
  copy_header(w.header(), b.headers());
  w.write_header(b.status());
  co_return co_await w.write(b.body());
}

}  // namespace vorn::net
