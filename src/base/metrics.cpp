/*
 * Keeps the request counters in one shard per thread and lets a scrape walk them. The count
 * functions fetch the calling thread's shard through local() and add to it without a lock; the
 * mutex guards just the list of shards.
 */
#include "base/metrics.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace vorn::metrics {

namespace {

struct Shards {
  std::mutex mu;  // taken when a thread registers and at scrape, never per request
  std::vector<std::unique_ptr<Shard>> all;
};

Shards& shards() {
  static auto* s = new Shards;  // outlives every thread that counts
  return *s;
}

}  // namespace

// The labels in each name() are picked by enum value, so their order must follow the enum's;
// kCount has no label.
std::string_view name(Route r) {
  static constexpr std::string_view k[] = {"page", "auth", "node_api", "login", "search", "passthrough", "static"};
  return k[idx(r)];
}
std::string_view name(Search s) {
  static constexpr std::string_view k[] = {"ok", "upstream_error", "quota_exhausted", "no_account", "token_unusable"};
  return k[idx(s)];
}
std::string_view name(Service s) {
  static constexpr std::string_view k[] = {"center", "power"};
  return k[idx(s)];
}
std::string_view name(Upstream u) {
  static constexpr std::string_view k[] = {"ok", "status_5xx", "failed"};
  return k[idx(u)];
}

void Histogram::observe(std::chrono::nanoseconds d) {
  double secs = std::chrono::duration<double>(d).count();
  // Finds the first bound not below the time, so a time equal to a bound belongs to it. 0.003 s
  // lands in bucket 2 (up to 0.005), and anything above 10 s in the extra bucket 12.
  size_t i = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), secs) - kLatencyBounds.begin();
  buckets[i].add();
  sumNs.add(static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)));
}

Shard& local() {
  thread_local Shard* mine = nullptr;
  if (!mine) {
    auto s = std::make_unique<Shard>();
    mine = s.get();
    std::lock_guard lk(shards().mu);
    // The list owns the shard, so its counts outlast the thread.
    shards().all.push_back(std::move(s));
  }
  return *mine;
}

// Holds the lock while fn runs, so fn should be short and must not make its own thread register a
// shard, which would lock the mutex twice. Counting goes on meanwhile, so the sums are no exact
// snapshot.
void eachShard(const std::function<void(const Shard&)>& fn) {
  std::lock_guard lk(shards().mu);
  for (const auto& s : shards().all) fn(*s);
}

void countHttp(Route r, int status, std::chrono::nanoseconds took) {
  Shard& s = local();
  // 404 gives 4, so index 3; a status outside 100 to 599 is counted in the nearest class.
  size_t cls = std::clamp(status / 100, 1, 5) - 1;
  s.http[idx(r)][cls].add();
  s.httpLatency[idx(r)].observe(took);
}

void countUpstream(Service svc, int status, std::chrono::nanoseconds took) {
  Shard& s = local();
  Upstream o = status == 0 ? Upstream::Failed : status >= 500 ? Upstream::Status5xx : Upstream::Ok;
  s.upstream[idx(svc)][idx(o)].add();
  s.upstreamLatency[idx(svc)].observe(took);
}

}  // namespace vorn::metrics
