// Counters for the Prometheus listener. Each thread counts into its own
// shard: a plain relaxed store by the one thread that owns it, so counting
// takes no lock, no read-modify-write across cores and no allocation. The
// scrape sums the shards (see app/metrics_exporter).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vorn::metrics {

// Route groups of the HTTP surface.
enum class Route : uint8_t { Page, Auth, NodeAPI, Login, Search, Passthrough, Static, kCount };
// Outcome of one metered search call, as the caller saw it.
enum class Search : uint8_t { Ok, UpstreamError, QuotaExhausted, NoAccount, TokenUnusable, kCount };
enum class Service : uint8_t { Center, Power, kCount };
// ok: a reply below 500; status_5xx: a 5xx reply; failed: no reply.
enum class Upstream : uint8_t { Ok, Status5xx, Failed, kCount };

inline constexpr size_t kStatusClasses = 5;  // 1xx .. 5xx
// Upper bounds in seconds; one more bucket counts everything above.
inline constexpr std::array<double, 12> kLatencyBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1,   0.25,   0.5,   1,    2.5,   10};

std::string_view name(Route r);
std::string_view name(Search s);
std::string_view name(Service s);
std::string_view name(Upstream u);

// Written by one thread only.
class Counter {
 public:
  void add(uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  uint64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

struct Histogram {
  std::array<Counter, kLatencyBounds.size() + 1> buckets;  // not cumulative here
  Counter sumNs;
  void observe(std::chrono::nanoseconds d);
};

template <class E>
constexpr size_t idx(E e) { return static_cast<size_t>(e); }

struct Shard {
  std::array<std::array<Counter, kStatusClasses>, idx(Route::kCount)> http;
  std::array<Histogram, idx(Route::kCount)> httpLatency;
  std::array<Counter, idx(Search::kCount)> search;
  Counter accountsMarked;
  std::array<std::array<Counter, idx(Upstream::kCount)>, idx(Service::kCount)> upstream;
  std::array<Histogram, idx(Service::kCount)> upstreamLatency;
  Counter loginsStored;
  Counter commitFailures;
};

// This thread's shard; registered on the thread's first use.
Shard& local();

// Calls fn on every shard ever registered (threads that ended keep theirs,
// so totals never go back).
void eachShard(const std::function<void(const Shard&)>& fn);

// Convenience for the request path.
void countHttp(Route r, int status, std::chrono::nanoseconds took);
inline void countSearch(Search s) { local().search[idx(s)].add(); }
inline void countAccountMarked() { local().accountsMarked.add(); }
void countUpstream(Service s, int status, std::chrono::nanoseconds took);  // status 0: no reply
inline void countLoginStored() { local().loginsStored.add(); }
// A commit of metered counts that failed (the counts stay pending).
inline void countCommitFailure() { local().commitFailures.add(); }

}  // namespace vorn::metrics
