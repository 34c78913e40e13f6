// JSON body decoding, the reply encoder and the field rules: decoding never
// fails other than with an error value, the encoder's output decodes again
// to the same encoding, and the field readers take any value.
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fields.h"
#include "base/json.h"
#include "relay/center.h"
#include "support.h"

using fuzz::check;

namespace {
// Equal values, numbers as doubles: the encoder writes every number through
// double precision (3e2 as 300, 2^63 as 9223372036854775808), and Boost 1.81
// does not always read a decimal number back to the nearest double.
bool same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();  // 1e999: JSON has no infinity
  if (a.is_number() && b.is_number()) {
    double x = a.to_number<double>(), y = b.to_number<double>();
    double lo = std::nextafter(std::nextafter(x, -INFINITY), -INFINITY);
    double hi = std::nextafter(std::nextafter(x, INFINITY), INFINITY);
    return y >= lo && y <= hi;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (!same(p[i], q[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (const auto& [k, v] : p) {  // the encoder sorts keys
      const auto* w = q.if_contains(k);
      if (!w || !same(v, *w)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = vorn::json::decodeFirst(text);
  (void)vorn::decodeSaveLoginUserResult(text);
  if (!v) {
    check(!v.error().text().empty(), "error without text", std::string(text));
    return 0;
  }
  std::string once = vorn::json::encode(*v);
  auto again = vorn::json::decodeFirst(once);
  check(again.ok(), "encoder output does not decode", once);
  check(same(*v, *again), "value changed by encoding and decoding", once);
  if (v->is_object()) {
    const auto& obj = v->as_object();
    for (const auto& [k, val] : obj) {
      (void)vorn::strField(obj, k);
      (void)vorn::intField(obj, k, -1);
      check(vorn::json::findKey(obj, k) != nullptr, "key not found", std::string(k));
    }
    for (const char* k : {"xcx_openid", "detail", "status", "expires_in"}) {
      (void)vorn::strField(obj, k);
      (void)vorn::intField(obj, k, 0);
    }
  }
  return 0;
}
