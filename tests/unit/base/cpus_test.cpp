#include <gtest/gtest.h>

#include "base/cpus.h"

using namespace vorn;

TEST(Cpus, CpuMaxInWholeCpus) {
  struct Case {
    const char* text;
    unsigned cpus;
  };
  const Case cases[] = {
      {"max 100000\n", 0},      // no quota
      {"100000 100000\n", 1},   // exactly one
      {"150000 100000\n", 2},   // rounded up
      {"50000 100000", 1},      // below one still gets one
      {"400000 100000\n", 4},
      {"1 1000000\n", 1},
      {"", 0}, {"garbage", 0}, {"100000", 0}, {"-5 100000", 0}, {"100000 0", 0}, {"0 100000", 0},
      {"12x 100000", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cpusFromCpuMax(c.text), c.cpus) << c.text;
}

TEST(Cpus, CgroupV2PathFromProcSelf) {
  EXPECT_EQ(cgroupV2Path("0::/system.slice/vorn.service\n"), "/system.slice/vorn.service");
  EXPECT_EQ(cgroupV2Path("0::/\n"), "/");
  // hybrid layout: v1 controllers first, the unified line last
  EXPECT_EQ(cgroupV2Path("12:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice\n0::/user.slice/s-1.scope"),
            "/user.slice/s-1.scope");
  EXPECT_EQ(cgroupV2Path("4:cpu:/docker/abc\n"), "");  // v1 only: no quota read
  EXPECT_EQ(cgroupV2Path(""), "");
}

TEST(Cpus, BudgetOfThisProcess) {
  CpuBudget b = readCpuBudget();
  EXPECT_GE(b.usable, 1u);
  EXPECT_LE(b.usable, b.affinity);
  if (b.quota > 0) {
    EXPECT_LE(b.usable, b.quota);
  }
}
