/*
 * Checks metric counts in two ways: as growth of totals summed over the shards while threads count
 * and end, and directly on one histogram's buckets and sum.
 */
#include "base/metrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorn::metrics {
namespace {

uint64_t total(auto pick) {
  uint64_t n = 0;
  eachShard([&](const Shard& s) { n += pick(s); });
  return n;
}

TEST(Metrics, ThreadsCountApartAndEndedThreadsKeepTheirCounts) {
  auto marked = [](const Shard& s) { return s.accountsMarked.get(); };
  auto slow = [](const Shard& s) { return s.httpLatency[idx(Route::Search)].buckets.back().get(); };
  auto status_5xx = [](const Shard& s) { return s.http[idx(Route::Search)][4].get(); };
  // Other tests in this process may already have counted, so only growth from these readings is
  // compared.
  uint64_t before = total(marked), slow_before = total(slow), s5_before = total(status_5xx);
  std::thread a([] {
    for (int i = 0; i < 1000; ++i) countAccountMarked();
  });
  std::thread b([] {
    for (int i = 0; i < 500; ++i) countAccountMarked();
    countHttp(Route::Search, 503, std::chrono::seconds(11));  // above the last bound
  });
  // Both threads must have ended before the totals are read, which shows their counts outlive
  // them.
  a.join();
  b.join();
  EXPECT_EQ(total(marked) - before, 1500u);
  EXPECT_EQ(total(slow) - slow_before, 1u);
  EXPECT_EQ(total(status_5xx) - s5_before, 1u);
}

TEST(Metrics, LatencyBucketsIncludeTheirBound) {
  Histogram h;
  h.observe(std::chrono::milliseconds(1));    // le 0.001
  h.observe(std::chrono::microseconds(1001));  // le 0.0025
  h.observe(std::chrono::nanoseconds(-5));     // clock skew: first bucket, no negative sum
  EXPECT_EQ(h.buckets[0].get(), 2u);
  // Buckets are not cumulative: this one holds only the 1001 us sample.
  EXPECT_EQ(h.buckets[1].get(), 1u);
  // 1000000 + 1001000 + 0: the negative sample is counted but adds nothing.
  EXPECT_EQ(h.sumNs.get(), 2001000u);
}

}  // namespace
}  // namespace vorn::metrics
