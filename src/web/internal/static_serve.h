// Byte ranges and conditional requests for the embedded files.
#pragma once
#ifndef VORN_WEB_INTERNAL
#error "web internal header"
#endif

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// A strong validator from the content: the same bytes give the same tag in
// every build, so caches survive a rebuild that did not change a file.
std::string contentETag(std::string_view content);

// Whether a comma-separated If-Match / If-None-Match list names etag ("*"
// names any). weak: W/ prefixes are ignored on both sides.
bool etagListMatches(std::string_view list, std::string_view etag, bool weak);

struct ByteRange {
  size_t start = 0;
  size_t length = 0;
};

enum class RangeResult {
  kWhole,           // no usable Range: serve the whole file
  kPartial,         // one satisfiable range
  kUnsatisfiable,   // 416
};

// Reads a Range header ("bytes=0-99", "bytes=100-", "bytes=-20") against a
// file of size bytes. Several ranges, or a unit other than bytes, are
// answered with the whole file; a malformed one as well.
RangeResult parseRange(std::string_view header, size_t size, ByteRange& out);

}  // namespace vorn
