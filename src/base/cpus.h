// How many CPUs the process may use: the affinity mask it was started with
// (taskset, a cpuset, systemd's CPUAffinity=), capped by the CPU quota of
// its cgroup and of every cgroup above it. Threads beyond that figure only
// take turns on the same cores.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

struct CpuBudget {
  unsigned online = 1;    // CPUs the machine has online
  unsigned affinity = 1;  // CPUs in the process's affinity mask
  unsigned quota = 0;     // the cgroup quota in whole CPUs (rounded up); 0: none
  unsigned usable = 1;    // the smaller of affinity and quota, at least 1
};

// A cgroup v2 cpu.max ("<quota> <period>" or "max <period>") in whole CPUs,
// rounded up; 0 for no quota or a text that does not parse.
unsigned cpusFromCpuMax(std::string_view cpuMax);

// The cgroup v2 path ("0::/path") in the text of /proc/self/cgroup; empty
// when there is none.
std::string cgroupV2Path(std::string_view procSelfCgroup);

// Reads the machine's figures (/proc/self/cgroup, /sys/fs/cgroup/…/cpu.max).
CpuBudget readCpuBudget();

}  // namespace vorn
