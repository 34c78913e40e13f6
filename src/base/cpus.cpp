/*
 * Combines two limits on useful threads, the affinity mask and the cgroup v2 quota, into one
 * figure that is at least 1. The helpers return 0 or an empty string when they cannot read or
 * parse something, and readCpuBudget turns that into a fallback: no mask means the online count,
 * no quota means no cap. The text parsers touch no files; the reading is done around them.
 */
#include "base/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace vorn {

namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool parseUnsigned(std::string_view t, unsigned long long& out) {
  if (t.empty()) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && p == t.data() + t.size();
}

// Large masks (more than CPU_SETSIZE CPUs) need a bigger set.
unsigned affinityCount() {
  // The kernel answers EINVAL when the set is smaller than its own mask, so the size doubles up to
  // 65536 CPUs. Another error ends the search with 0.
  for (size_t n = CPU_SETSIZE; n <= (1u << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) return 0;
    size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, set);
    int rc = sched_getaffinity(0, bytes, set);
    unsigned count = rc == 0 ? static_cast<unsigned>(CPU_COUNT_S(bytes, set)) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (errno != EINVAL) return 0;
  }
  return 0;
}

// The tightest quota from the process's cgroup up to the root: a parent's
// limit binds its children too.
unsigned cgroupQuota() {
  std::string path = cgroupV2Path(readSmallFile("/proc/self/cgroup"));
  if (path.empty()) return 0;
  unsigned tightest = 0;
  // For "/a/b" this reads the limits of "/a/b", "/a" and then "/". A missing cpu.max reads as
  // empty text, counts as 0 and is skipped.
  for (;;) {
    unsigned q = cpusFromCpuMax(readSmallFile(std::string(kCgroupRoot) + path + "/cpu.max"));
    if (q > 0 && (tightest == 0 || q < tightest)) tightest = q;
    if (path == "/" || path.empty()) break;
    size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return tightest;
}

}  // namespace

unsigned cpusFromCpuMax(std::string_view t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  size_t space = t.find(' ');
  if (space == std::string_view::npos) return 0;
  unsigned long long quota = 0, period = 0;
  if (!parseUnsigned(t.substr(0, space), quota) || !parseUnsigned(t.substr(space + 1), period)) return 0;
  if (quota == 0 || period == 0) return 0;
  // Rounds up, so "150000 100000" (one and a half CPUs) gives 2.
  unsigned long long cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(std::min<unsigned long long>(cpus, 1u << 16));
}

std::string cgroupV2Path(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Dropping three characters keeps the leading slash: "0::/a" gives "/a".
    if (line.starts_with("0::/")) return std::string(line.substr(3));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

CpuBudget readCpuBudget() {
  CpuBudget b;
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  b.online = online > 0 ? static_cast<unsigned>(online) : 1;
  b.affinity = affinityCount();
  if (b.affinity == 0) b.affinity = b.online;
  b.quota = cgroupQuota();
  b.usable = b.quota > 0 ? std::min(b.affinity, b.quota) : b.affinity;
  if (b.usable == 0) b.usable = 1;
  return b;
}

}  // namespace vorn
