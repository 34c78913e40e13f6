// Query parsing, escaping and re-encoding, and withXcx writing the device
// number into a relayed query and JSON body. Input: the raw query, a NUL,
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

  // withXcx: exactly one device number in the query, and in a JSON object
  // body, whatever was there before. Device numbers come from the store,
  // which takes only text (see the login relay).
  if (!text::isValidUtf8(xcx)) return 0;
  std::string out_body(body);
  auto v = vorn::json::decodeFirst(body);
  const boost::json::object* obj = v && v->is_object() ? &v->as_object() : nullptr;
  vorn::withXcx(pairs, out_body, obj, xcx);
  size_t n = 0;
  for (const auto& [k, val] : pairs) {
    if (k != "xcx_openid") continue;
    ++n;
    check(val == xcx, "query device number differs", val);
  }
  check(n == 1, "not one device number in the query", raw);
  if (obj) {
    auto nv = vorn::json::decodeFirst(out_body);
    check(nv && nv->is_object(), "body no longer an object", out_body);
    const auto* f = nv->as_object().if_contains("xcx_openid");
    check(f && f->is_string() && f->as_string() == xcx, "body device number differs", out_body);
  } else {
    check(out_body == body, "non-object body changed", body);
  }
  return 0;
}
