/*
 * Reads JSON keys leniently: a missing key or unsuitable value gives empty text or the caller's
 * default, not an error. Both readers pass numbers through double, so integers beyond 2^53 can
 * lose their low digits.
 */
#include "base/fields.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vorn {

namespace {
// Numbers are read in double precision, as the upstream's JSON numbers are.
double asDouble(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}
}  // namespace

std::string strField(const boost::json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  const auto& v = it->value();
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (v.is_number()) {
    double d = std::trunc(asDouble(v));
    // Also catches negative zero, which -0.4 truncates to and which would print as "-0".
    if (d == 0) return "0";
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.0f", d);
    return std::string(buf, static_cast<size_t>(n));
  }
  return {};
}

int64_t intField(const boost::json::object& obj, std::string_view key, int64_t def) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  const auto& v = it->value();
  if (v.is_number()) {
    double d = std::trunc(asDouble(v));
    // The upper bound is 2^63 itself, which int64 cannot hold, hence the strict comparison; -2^63
    // does fit.
    if (d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) return static_cast<int64_t>(d);
    return def;
  }
  if (v.is_string()) {
    std::string_view s = v.get_string();
    std::string_view digits = s;
    // from_chars accepts a leading minus but not a plus.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t out = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The whole string must be used up, so "12a" gives def.
    if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size()) return out;
  }
  return def;
}

}  // namespace vorn
