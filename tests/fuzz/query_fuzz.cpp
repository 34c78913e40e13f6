// Query parsing, escaping and re-encoding, and the device number written
// into a relayed query (the token key left out) and JSON body. Input: the raw query, a NUL,
// the device number, a NUL, the body.
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "search/search.h"
#include "support.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace text = vorn::text;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [raw, xcx, body] = fuzz::parts<3>(in);

  // Escaping is undone exactly.
  auto q = text::unescape(text::queryEscape(raw), true);
  check(q && *q == raw, "query_escape does not round-trip", raw);
  auto p = text::unescape(text::pathEscape(raw), false);
  check(p && *p == raw, "path_escape does not round-trip", raw);
  (void)text::pathEscape(raw, true);
  (void)text::unescape(raw, false);

  // The sorted encoding is the same whether taken from the raw query or
  // from its parsed pairs, and encoding it again changes nothing.
  auto pairs = text::parseQuery(raw);
  std::string sorted = text::encodeQuerySorted(pairs);
  check(text::encodeQuerySorted(raw) == sorted, "raw and parsed encodings differ", raw);
  check(text::encodeQuerySorted(std::string_view(sorted)) == sorted, "encoding not stable", sorted);

  // Exactly one device number in the query, no token key, the other pairs
  // kept in order, and the device number in a JSON object body, whatever
  // was there before. Device numbers come from the store, which takes only
  // text (see the login relay).
  if (!text::isValidUtf8(xcx)) return 0;
  std::string edited;
  text::appendQuerySorted(edited, pairs, {.drop = "token", .set = "xcx_openid", .value = xcx});
  auto back = text::parseQuery(edited);
  size_t n = 0;
  text::QueryPairs rest;
  for (const auto& [k, val] : back) {
    check(k != "token", "token key kept", edited);
    if (k != "xcx_openid") {
      rest.emplace_back(k, val);
      continue;
    }
    ++n;
    check(val == xcx, "query device number differs", val);
  }
  check(n == 1, "not one device number in the query", raw);
  text::QueryPairs kept;
  for (const auto& kv : pairs)
    if (kv.first != "token" && kv.first != "xcx_openid") kept.push_back(kv);
  check(text::encodeQuerySorted(rest) == text::encodeQuerySorted(kept), "other pairs changed", raw);
  auto v = vorn::json::decodeFirst(body);
  if (v && v->is_object()) {
    auto nv = vorn::json::decodeFirst(vorn::bodyWithXcx(v->as_object(), xcx));
    check(nv && nv->is_object(), "body no longer an object", body);
    const auto* f = nv->as_object().if_contains("xcx_openid");
    check(f && f->is_string() && f->as_string() == xcx, "body device number differs", body);
  }
  return 0;
}
