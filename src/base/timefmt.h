// Moments as text.
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

// RFC 3339 with seconds and the local zone's offset, "Z" when the offset
// is zero: 2024-05-01T12:00:00+08:00.
std::string rfc3339Local(int64_t unix_seconds);

// Local clock time by a strftime format ("%H:%M:%S").
std::string localTimeText(int64_t unix_seconds, const char* format);

}  // namespace vorn
