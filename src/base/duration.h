// Durations as the node prints and reads them: "0s", "12ms", "1.503s",
// "720h0m0s"; parsing accepts "720h", "1h30m", "1.5s", "-2m", "300ms".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

std::string formatDuration(std::chrono::nanoseconds d);
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);
// Rounded to the nearest multiple of m (halves away from zero).
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

}  // namespace vorn
