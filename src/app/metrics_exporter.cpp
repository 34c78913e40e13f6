/*
 * Turns the counters that the threads keep and the gauges of the running node into one Prometheus
 * text page. Each scrape sums all shards into a Totals, fills a registry that lives only for that
 * call through the add functions, and serializes it. Because the registry starts empty, adding a
 * whole total to a counter once gives the right absolute value; a registry kept between scrapes
 * would count everything again. countRequest is the writing side: it puts a finished request into
 * the counters that a later scrape sums.
 */
#include "app/internal/metrics_exporter.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "base/heap.h"
#include "base/metrics.h"

namespace vorn {

namespace {

namespace m = metrics;
namespace pr = prometheus;

// Indexed by the status class position in a shard's http row, so the order here must match the
// order in which countHttp files them, and m::kStatusClasses must not exceed the entries listed.
constexpr const char* kStatusClass[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// Per-shard histograms summed into the library's non-cumulative form.
struct HistSum {
  // One slot more than there are bounds: the last takes observations above the highest bound.
  // ObserveMultiple expects exactly this size. The parentheses matter, since braces would make a
  // vector of two elements, the size and 0.0.
  std::vector<double> buckets = std::vector<double>(m::kLatencyBounds.size() + 1, 0.0);
  double sum = 0;
  // Adds one shard's histogram on top of what is already summed, so it is called once per shard
  // for each series.
  void add(const m::Histogram& h) {
    for (size_t i = 0; i < buckets.size(); ++i) buckets[i] += static_cast<double>(h.buckets[i].get());
    // Shards keep nanoseconds as a count, while the exported family is in seconds: 2,500,000,000
    // becomes 2.5.
    sum += static_cast<double>(h.sumNs.get()) / 1e9;
  }
};

// Sums over all shards, held as double because that is what the library's metrics take; whole
// counts stay exact up to 2^53. The empty braces on the arrays are needed: without them a local
// Totals would start with indeterminate numbers, and sumShards only ever adds.
struct Totals {
  std::array<std::array<double, m::kStatusClasses>, m::idx(m::Route::kCount)> http{};
  std::array<HistSum, m::idx(m::Route::kCount)> httpLatency;
  std::array<double, m::idx(m::Search::kCount)> search{};
  double marked = 0;
  std::array<std::array<double, m::idx(m::Upstream::kCount)>, m::idx(m::Service::kCount)> upstream{};
  std::array<HistSum, m::idx(m::Service::kCount)> upstreamLatency;
  double logins = 0;
  double commitFailures = 0;
};

// Each counter is read on its own while other threads may go on counting, so figures in one result
// can be a few requests apart, for example a latency histogram and its status counts. A later
// scrape picks up what this one missed.
Totals sumShards() {
  Totals t;
  m::eachShard([&](const m::Shard& s) {
    for (size_t r = 0; r < t.http.size(); ++r) {
      for (size_t c = 0; c < m::kStatusClasses; ++c) t.http[r][c] += static_cast<double>(s.http[r][c].get());
      t.httpLatency[r].add(s.httpLatency[r]);
    }
    for (size_t i = 0; i < t.search.size(); ++i) t.search[i] += static_cast<double>(s.search[i].get());
    t.marked += static_cast<double>(s.accountsMarked.get());
    for (size_t v = 0; v < t.upstream.size(); ++v) {
      for (size_t o = 0; o < t.upstream[v].size(); ++o) t.upstream[v][o] += static_cast<double>(s.upstream[v][o].get());
      t.upstreamLatency[v].add(s.upstreamLatency[v]);
    }
    t.logins += static_cast<double>(s.loginsStored.get());
    t.commitFailures += static_cast<double>(s.commitFailures.get());
  });
  return t;
}

// Label text for an enum value, picked by the overload of m::name for its type. The add functions
// cast array indexes back to the enum for this, so the enumerators must run from 0 without gaps up
// to kCount.
template <class E>
std::string label(E e) {
  return std::string(m::name(e));
}

// A source that was not set reads as 0; calling an empty std::function would throw and lose the
// whole scrape.
size_t call(const std::function<size_t()>& f) { return f ? f() : 0; }

// Resident size and descriptors as the kernel sees them, read at scrape
// time (/proc/self stays visible under the unit's ProtectProc=invisible).
struct ProcessFigures {
  // A figure that cannot be read stays 0, and the scrape goes on with the others.
  double residentBytes = 0;
  double openFds = 0;
  double maxFds = 0;
};

ProcessFigures processFigures() {
  ProcessFigures p;
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0, resident = 0;
  // The first two fields of statm are total and resident size, both in pages, so the first is read
  // only to get past it. With 4,096-byte pages, 2,560 resident pages give 10,485,760 bytes.
  if (statm >> pages >> resident) p.residentBytes = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
  if (DIR* d = opendir("/proc/self/fd")) {
    size_t n = 0;
    // Skips the "." and ".." entries; the others are named by descriptor number.
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    // The directory stream's own descriptor is in the listing, so 13 entries mean 12 open
    // descriptors. The test for zero keeps the unsigned subtraction from wrapping.
    p.openFds = static_cast<double>(n > 0 ? n - 1 : 0);  // not the one opendir holds
  }
  rlimit lim{};
  // The soft limit, the one that makes open and accept fail. An unlimited one is left at 0 instead
  // of being exported as a huge number.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) p.maxFds = static_cast<double>(lim.rlim_cur);
  return p;
}

}  // namespace

namespace {

using Bounds = pr::Histogram::BucketBoundaries;

// A family of one unlabelled series.
void counterOne(pr::Registry& reg, const char* name, const char* help, double v) {
  // Add with no labels creates the single series at zero, so the one Increment sets it to v.
  pr::BuildCounter().Name(name).Help(help).Register(reg).Add({}).Increment(v);
}
void gaugeOne(pr::Registry& reg, const char* name, const char* help, double v) {
  pr::BuildGauge().Name(name).Help(help).Register(reg).Add({}).Set(v);
}

// Writes a series for each pair of route group and status class, zeros included, so a series
// exists before its first request and a rate over it has a starting point.
void addHTTP(pr::Registry& reg, const Totals& t, const Bounds& bounds) {
  auto& http = pr::BuildCounter()
                   .Name("vorn_http_requests_total")
                   .Help("HTTP requests answered, by route group and status class")
                   .Register(reg);
  auto& httpLat = pr::BuildHistogram()
                      .Name("vorn_http_request_duration_seconds")
                      .Help("Time from the request head to the end of the reply, by route group")
                      .Register(reg);
  for (size_t r = 0; r < t.http.size(); ++r) {
    auto route = label(static_cast<m::Route>(r));
    for (size_t c = 0; c < m::kStatusClasses; ++c)
      http.Add({{"route", route}, {"code", kStatusClass[c]}}).Increment(t.http[r][c]);
    // Loads a whole summed histogram in one call. The library makes the buckets cumulative itself
    // and takes the observation count from them: slots of 2, 1 and 0 are exported as 2, 3 and 3.
    // Passing cumulative slots here would count twice.
    httpLat.Add({{"route", route}}, bounds).ObserveMultiple(t.httpLatency[r].buckets, t.httpLatency[r].sum);
  }
}

void addSearch(pr::Registry& reg, const Totals& t) {
  auto& search = pr::BuildCounter()
                     .Name("vorn_search_calls_total")
                     .Help("Metered search calls by outcome")
                     .Register(reg);
  for (size_t i = 0; i < t.search.size(); ++i)
    search.Add({{"outcome", label(static_cast<m::Search>(i))}}).Increment(t.search[i]);
  counterOne(reg, "vorn_accounts_marked_unusable_total",
             "Accounts marked unusable after the upstream refused their token", static_cast<double>(t.marked));
}

void addUpstream(pr::Registry& reg, const Totals& t, const Bounds& bounds) {
  auto& up = pr::BuildCounter()
                 .Name("vorn_upstream_requests_total")
                 .Help("Exchanges with the upstream services by service and outcome")
                 .Register(reg);
  auto& upLat = pr::BuildHistogram()
                    .Name("vorn_upstream_request_duration_seconds")
                    .Help("Time until the upstream reply's head arrived, by service")
                    .Register(reg);
  // Same shape as addHTTP, with service in place of route group and outcome in place of status
  // class.
  for (size_t v = 0; v < t.upstream.size(); ++v) {
    auto service = label(static_cast<m::Service>(v));
    for (size_t o = 0; o < t.upstream[v].size(); ++o)
      up.Add({{"service", service}, {"outcome", label(static_cast<m::Upstream>(o))}}).Increment(t.upstream[v][o]);
    upLat.Add({{"service", service}}, bounds).ObserveMultiple(t.upstreamLatency[v].buckets, t.upstreamLatency[v].sum);
  }
}

// Per upstream service: idle connections, exchanges in line for one, and
// how long those that waited waited.
void addPools(pr::Registry& reg, const MetricsSources& src, const Bounds& bounds) {
  auto& idle = pr::BuildGauge()
                   .Name("vorn_upstream_idle_connections")
                   .Help("Idle pooled connections to the upstream services")
                   .Register(reg);
  auto& queued = pr::BuildGauge()
                     .Name("vorn_upstream_queued_exchanges")
                     .Help("Exchanges waiting for a connection to the upstream service (open connection limit)")
                     .Register(reg);
  auto& opened = pr::BuildCounter()
                     .Name("vorn_upstream_connections_opened_total")
                     .Help("Connections opened to the upstream services (a pool that keeps up opens few)")
                     .Register(reg);
  auto& wait = pr::BuildHistogram()
                   .Name("vorn_upstream_queue_wait_seconds")
                   .Help("Time exchanges waited for a connection to the upstream service")
                   .Register(reg);
  // Pairs the label value with a pointer to the source, so the std::function objects are not
  // copied into the list.
  for (auto [service, stats] : {std::pair{"center", &src.centerPool}, std::pair{"power", &src.powerPool}}) {
    // Asked once per service, so its four series come from the same snapshot. An unset source
    // gives default Stats.
    net::Client::Stats st = *stats ? (*stats)() : net::Client::Stats{};
    idle.Add({{"service", service}}).Set(static_cast<double>(st.idle));
    queued.Add({{"service", service}}).Set(static_cast<double>(st.queued));
    opened.Add({{"service", service}}).Increment(static_cast<double>(st.opened));
    // The wait histogram borrows the latency bounds, so waitBuckets must be non-cumulative and
    // hold one slot more than there are bounds.
    std::vector<double> buckets(st.waitBuckets.begin(), st.waitBuckets.end());
    wait.Add({{"service", service}}, bounds).ObserveMultiple(buckets, st.waitSeconds);
  }
}

// Gauges read from the running node at scrape time.
void addLive(pr::Registry& reg, const MetricsSources& src, const Bounds& bounds) {
  gaugeOne(reg, "vorn_open_connections", "Client connections open on the public port",
           static_cast<double>(call(src.openConnections)));
  addPools(reg, src, bounds);
  gaugeOne(reg, "vorn_quota_counts_pending", "Metered calls counted in memory and not yet committed to the database",
           static_cast<double>(call(src.pendingCounts)));
}

// Combines the remaining shard totals with figures from the kernel and the allocator. The process_
// names are the ones Prometheus client libraries conventionally use, so common dashboards find
// them.
void addProcess(pr::Registry& reg, const Totals& t, const MetricsSources& src) {
  counterOne(reg, "vorn_logins_stored_total", "Companion-account logins stored by the login relay",
             static_cast<double>(t.logins));
  counterOne(reg, "vorn_quota_commit_failures_total",
             "Commits of metered counts that failed (the counts stay in memory and are retried)",
             static_cast<double>(t.commitFailures));
  const ProcessFigures proc = processFigures();
  gaugeOne(reg, "process_resident_memory_bytes", "Resident memory size in bytes", proc.residentBytes);
  gaugeOne(reg, "process_open_fds", "Number of open file descriptors", proc.openFds);
  gaugeOne(reg, "process_max_fds", "Maximum number of open file descriptors", proc.maxFds);
  const HeapStats heap = heapStats();
  auto& h = pr::BuildGauge()
                .Name("vorn_heap_bytes")
                .Help("Allocator memory: in use by the node, free but kept (shared or in per-thread caches), given back")
                .Register(reg);
  h.Add({{"state", "in_use"}}).Set(static_cast<double>(heap.inUse));
  h.Add({{"state", "free_kept"}}).Set(static_cast<double>(heap.freeKept));
  h.Add({{"state", "thread_caches"}}).Set(static_cast<double>(heap.threadCaches));
  h.Add({{"state", "released"}}).Set(static_cast<double>(heap.released));
  gaugeOne(reg, "vorn_event_loops", "Event loops (threads that serve connections) the node runs",
           static_cast<double>(src.eventLoops));
  gaugeOne(reg, "process_start_time_seconds", "Start time of the process since the Unix epoch in seconds",
           static_cast<double>(src.startUnix));
  // The value carries nothing; the version label is there to be joined onto other series in a
  // query.
  pr::BuildGauge()
      .Name("vorn_build_info")
      .Help("Always 1; the version as a label")
      .Register(reg)
      .Add({{"version", src.version}})
      .Set(1);
}

}  // namespace

// Shards are summed first and the live gauges read afterwards, so the gauges are slightly newer
// than the counters. The one bounds vector serves all histograms, request, upstream and queue wait
// alike.
std::string renderMetrics(const MetricsSources& src) {
  Totals t = sumShards();
  pr::Registry reg;
  const Bounds bounds(m::kLatencyBounds.begin(), m::kLatencyBounds.end());
  // Families in the order operators have always read them.
  addHTTP(reg, t, bounds);
  addSearch(reg, t);
  addUpstream(reg, t, bounds);
  addLive(reg, src, bounds);
  addProcess(reg, t, src);
  return pr::TextSerializer().Serialize(reg.Collect());
}

// Captures src by reference: it must outlive the server that holds this handler, and its gauges
// are read anew at each scrape. The path is tested before the method, so a POST to another path
// gets 404, not 405.
net::Handler metricsHandler(const MetricsSources& src) {
  return [&src](net::Request& r, net::ResponseWriter& w) -> net::awaitable<void> {
    auto& h = w.header();
    // For the two error replies; a successful scrape replaces it below. Headers have to be set
    // before writeHeader.
    h.set("Content-Type", "text/plain; charset=utf-8");
    if (r.path != "/metrics") {
      w.writeHeader(404);
      co_await w.write("404 page not found\n");
      co_return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      h.set("Allow", "GET, HEAD");
      w.writeHeader(405);
      co_await w.write("405 method not allowed\n");
      co_return;
    }
    // The page is rendered in full before the status goes out, on the thread that serves the
    // scrape.
    std::string body = renderMetrics(src);
    h.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    h.set("Cache-Control", "no-store");
    w.writeHeader(200);
    co_await w.write(body);
  };
}

// NodeApp::listen installs this as the observer only when a metrics address is configured;
// otherwise the public server's requests are not counted here.
void countRequest(const net::Request& r, int status, std::chrono::nanoseconds took) {
  m::countHttp(r.routeGroup, status, took);
}

}  // namespace vorn
