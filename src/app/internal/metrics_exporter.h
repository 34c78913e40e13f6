// The Prometheus listener: GET /metrics on its own address, never on the
// public port. Request counts live in per-thread shards (base/metrics.h) and
// are fed into a fresh prometheus-cpp registry at each scrape: the library's
// histogram takes a lock on every observation, which the request path must
// not.
#pragma once
#ifndef VORN_APP_INTERNAL
#error "app internal header"
#endif

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "net/client/client.h"
#include "net/http.h"

namespace vorn {

// Gauges read at scrape time.
struct MetricsSources {
  std::function<size_t()> openConnections;
  // The upstream pools: idle connections, exchanges in line and their waits.
  std::function<net::Client::Stats()> centerPool;
  std::function<net::Client::Stats()> powerPool;
  std::function<size_t()> pendingCounts;
  int64_t startUnix = 0;
  std::string version;
  size_t eventLoops = 0;
};

// The text exposition of every family.
std::string renderMetrics(const MetricsSources& src);

// GET (and HEAD) /metrics; anything else 404, other methods 405.
net::Handler metricsHandler(const MetricsSources& src);

// Counts a request by route group and status class, with its latency (the
// public server's observer).
void countRequest(const net::Request& r, int status, std::chrono::nanoseconds took);

}  // namespace vorn
