/*
 * Builds the whole usage download as one string in memory: byte-order mark, header, then one
 * CRLF-ended line per row in the order given. The user and xcx texts pass through csvCell; the
 * times and counts go in as they are.
 */
#include "node_api/internal/usage_csv.h"

#include <fmt/format.h>

#include "base/timefmt.h"

namespace vorn {

std::string csvCell(std::string_view v) {
  std::string cell;
  // The mark is added before the quoting test, so both can apply: =1,2 comes out as "'=1,2".
  if (!v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@' || v[0] == '\t')) cell = "'";
  cell.append(v);
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    // A quote inside a quoted cell is doubled: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string usageCSV(const std::vector<UsageCount>& rows, const std::function<std::string(int64_t)>& userName) {
  std::string out = "\xEF\xBB\xBF";
  out += kUsageCSVHeader;
  out += "\r\n";
  for (const auto& u : rows) {
    out += fmt::format("{},{},{},{},{},{},{},{}\r\n", rfc3339Local(u.hour), u.hour, csvCell(userName(u.ownerId)),
                       csvCell(u.xcx), u.ok, u.failed, u.exhausted, u.switched);
  }
  return out;
}

}  // namespace vorn
