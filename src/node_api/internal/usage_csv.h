// The usage history as CSV: a header row, then one line per hour and
// account, UTF-8 with a byte-order mark so spreadsheet programs read the
// names right.
#pragma once
#ifndef VORN_NODE_API_INTERNAL
#error "node_api internal header"
#endif

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/usage.h"

namespace vorn {

inline constexpr std::string_view kUsageCSVHeader = "time,unix,user,xcx,ok,failed,exhausted,switched";

// One cell: quoted when it holds a comma, quote or line break; a leading
// = + - @ or tab gets a quote mark first so a spreadsheet shows it as text.
std::string csvCell(std::string_view v);

std::string usageCSV(const std::vector<UsageCount>& rows, const std::function<std::string(int64_t)>& userName);

}  // namespace vorn
