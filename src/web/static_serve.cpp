/*
 * Turns file content into quoted tags, tests a tag against the list in a conditional header, and
 * resolves a Range header to a start and length within the file. The functions share no state. The
 * static handler uses them in that order: tags are made at start-up, preconditions may answer the
 * request, and only then is a range read.
 */
#include "web/internal/static_serve.h"

#include <cstdint>
#include <optional>

#include "base/text.h"

namespace vorn {

std::string contentETag(std::string_view content) {
  // FNV-1a 64: small, stable, and enough to tell versions of a file apart.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : content) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  // Sixteen digits from the top four bits down, so leading zeros are kept.
  for (int shift = 60; shift >= 0; shift -= 4) tag.push_back(kHex[(h >> shift) & 15]);
  tag += '"';
  return tag;
}

namespace {

std::string_view stripWeak(std::string_view t) {
  return text::hasPrefix(t, "W/") ? t.substr(2) : t;
}

std::optional<size_t> parseSize(std::string_view s) {
  // Nineteen digits stay below 2^64, so the sum below can't overflow a 64-bit size_t.
  if (s.empty() || s.size() > 19) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

}  // namespace

bool etagListMatches(std::string_view list, std::string_view etag, bool weak) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = text::trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "*") return true;
    if (weak) {
      if (stripWeak(item) == stripWeak(etag)) return true;
    } else if (!text::hasPrefix(item, "W/") && !text::hasPrefix(etag, "W/") && item == etag) {
      return true;
    }
  }
  return false;
}

RangeResult parseRange(std::string_view header, size_t size, ByteRange& out) {
  std::string_view h = text::trim(header);
  if (!text::hasPrefix(h, "bytes=")) return RangeResult::kWhole;
  std::string_view spec = text::trim(h.substr(6));
  if (spec.empty() || spec.find(',') != std::string_view::npos) return RangeResult::kWhole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kWhole;
  std::string_view first = text::trim(spec.substr(0, dash));
  std::string_view last = text::trim(spec.substr(dash + 1));
  if (first.empty()) {
    // the final n bytes
    auto n = parseSize(last);
    if (!n) return RangeResult::kWhole;
    if (*n == 0 || size == 0) return RangeResult::kUnsatisfiable;
    // For 100 bytes, "-20" gives start 80 and length 20; "-500" is cut to the whole file, still as
    // a partial result.
    size_t len = *n > size ? size : *n;
    out = {size - len, len};
    return RangeResult::kPartial;
  }
  auto a = parseSize(first);
  if (!a) return RangeResult::kWhole;
  std::optional<size_t> b;
  if (!last.empty()) {
    b = parseSize(last);
    if (!b || *b < *a) return RangeResult::kWhole;
  }
  if (*a >= size) return RangeResult::kUnsatisfiable;
  // An open or too distant end stops at the last byte: "90-200" of 100 bytes gives start 90,
  // length 10. The test above also rules out size 0, which would wrap here.
  size_t end = (!b || *b >= size) ? size - 1 : *b;
  out = {*a, end - *a + 1};
  return RangeResult::kPartial;
}

}  // namespace vorn
