// The log writer thread under lines from many threads at once: every line
// reaches standard output whole, each thread's lines in their order, and
// nothing is left behind when the writer stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"

namespace {

TEST(LogWriter, LinesFromManyThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 6;
  constexpr int kLines = 3000;
  char path[] = "/tmp/vorn-log-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(fd, STDOUT_FILENO), STDOUT_FILENO);

  vorn::startLogWriter();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long lines too, so a torn write would show.
      std::string pad(t * 300, 'p');
      for (int i = 0; i < kLines; ++i) vorn::logf("[test] t={} i={} {}", t, i, pad);
    });
  }
  for (auto& th : threads) th.join();
  vorn::stopLogWriter();

  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);

  std::ifstream in(path);
  std::string line;
  std::vector<int> next(kThreads, 0);
  int total = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    auto at = line.find("[test] t=");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "[test] t=%d i=%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    std::string pad(t * 300, 'p');
    EXPECT_TRUE(line.size() >= pad.size() && line.compare(line.size() - pad.size(), pad.size(), pad) == 0) << line;
    ++total;
  }
  ::unlink(path);
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
