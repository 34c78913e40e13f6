// The running node: start-up, listeners, signals, and the order of shutdown.
#include <unistd.h>

#include <boost/asio.hpp>
#include <csignal>
#include <ctime>

#include "app/internal/cli.h"
#include "app/internal/fd_limit.h"
#include "app/internal/metrics_exporter.h"
#include "app/node_app.h"
#include "app/internal/systemd_notify.h"
#include "base/cpus.h"
#include "base/duration.h"
#include "base/heap.h"
#include "base/logging.h"
#include "base/metrics.h"
#include "net/loops.h"
#include "net/offload.h"
#include "net/server/socket_activation.h"

namespace vorn {

namespace asio = boost::asio;

namespace {

constexpr auto kShutdownWait = std::chrono::seconds(10);
constexpr auto kMetricsShutdownWait = std::chrono::seconds(1);

// Drops usage hours past the retention now and then every hour (the store
// itself refuses to prune more often).
asio::awaitable<void> pruneUsageLoop(Store& store, asio::thread_pool& db) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto n = co_await net::offload(db, [&store] { return store.pruneUsage(); });
    if (!n) logf("[store] 清理过期用量失败: {}", n.error().text());
    else if (*n > 0) logf("[store] 清理过期用量 {} 条", *n);
    timer.expires_after(kUsagePruneEvery);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// A burst of connections leaves its buffers free in the allocator, which
// keeps them for reuse; handed back now and then, the resident size follows
// what the node uses instead of staying at its busiest minute.
constexpr auto kHeapReleaseEvery = std::chrono::minutes(1);

// The release walks the allocator's free spans: a worker does it, not a
// loop that serves requests.
asio::awaitable<void> releaseHeapLoop(asio::thread_pool& db) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kHeapReleaseEvery);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await net::offload(db, [] { releaseFreeHeap(); });
  }
}

// The loop count, and a warning when the node leaves CPUs of the machine
// unused or runs more loops than it has CPUs.
void logCpuUse(const Config& cfg, const CpuBudget& cpus, size_t loops, const net::WorkerPools& pools) {
  logf("[node] 事件循环={} 数据库线程={} 哈希线程={}（在线 CPU {} 个，进程可用 {} 个）", loops, pools.dbThreads,
       pools.hashThreads, cpus.online, cpus.usable);
  if (loops > cpus.usable) {
    logf("[node] 警告: -loops {} 多于进程可用的 CPU（{} 个），多出的事件循环只会争抢同一批 CPU", loops, cpus.usable);
  } else if (cpus.online > loops) {
    std::string why = cfg.loops > 0                                  ? fmt::format("-loops {}", cfg.loops)
                      : cpus.quota > 0 && cpus.quota < cpus.affinity ? fmt::format("cgroup CPU 配额 {} 个", cpus.quota)
                                                                     : fmt::format("CPU 亲和掩码 {} 个", cpus.affinity);
    logf("[node] 警告: 本机在线 CPU {} 个，节点只用 {} 个（{}）", cpus.online, loops, why);
  }
}

}  // namespace

// The public listener and, when configured, the metrics one with the
// gauges it reads (held here: its handler keeps a reference).
struct NodeApp::Listeners {
  net::Server server;
  std::unique_ptr<net::Server> metrics;
  MetricsSources metricsSources;
};

int NodeApp::run(const Config& cfg, std::chrono::steady_clock::time_point started) {
  uint64_t fdLimit = raiseFdLimit();
  SystemdNotifier systemd;
  systemd.status("正在打开数据库 " + cfg.dbPath);
  auto store = openNodeStore(cfg);
  if (!store) return 1;

  const CpuBudget cpus = readCpuBudget();
  const unsigned nLoops = cfg.loops > 0 ? static_cast<unsigned>(cfg.loops) : cpus.usable;
  net::Loops loops(nLoops);
  net::WorkerPools pools(nLoops);
  // Taken over early: a signal during start-up waits in the queue instead of
  // killing the process.
  asio::signal_set signals(loops.main(), SIGINT, SIGTERM);

  NodeApp app(cfg, **store, loops, pools, started);
  app.fdLimit_ = fdLimit;
  if (auto st = app.routes(); !st) {
    logf("[node] 路由注册失败: {}", st.error().text());
    return 1;
  }
  Listeners listeners{net::Server(loops, static_cast<uint16_t>(cfg.port), app.handler()), nullptr, {}};
  std::string summary = app.logStart(cfg);
  logCpuUse(cfg, cpus, loops.size(), pools);
  if (auto st = app.listen(listeners); !st) {
    logf("{}", st.error().text());
    ::_exit(1);
  }
  std::vector<asio::io_context*> loopList;
  for (size_t i = 0; i < loops.size(); ++i) loopList.push_back(&loops.at(i));
  Watchdog watchdog(systemd, std::move(loopList), pools.db);
  systemd.ready(fmt::format("服务中 端口={} {}", listeners.server.port(), summary));
  watchdog.start();
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    watchdog.stop();
    systemd.stopping(fmt::format("正在优雅关闭: 不再接受连接，等待进行中的请求（至多 {}）", formatDuration(kShutdownWait)));
    app.stopOnSignal(listeners, loops);
  });

  loops.run();
  app.finish(pools);
  return 0;
}

Result<std::unique_ptr<Store>> NodeApp::openNodeStore(const Config& cfg) {
  static const BcryptCredentials credentials;
  StoreDeps deps;
  deps.credentials = &credentials;
  auto store = openStore(cfg.dbPath, cfg.nodeID, cfg.ranklistHourlyLimit, std::chrono::hours(1), deps);
  if (!store) {
    logf("[node] 初始化本地数据库失败: {}", store.error().text());
    return store;
  }
  (*store)->setUsageRetention(std::chrono::duration_cast<std::chrono::seconds>(cfg.usageRetention));
  return store;
}

// Housekeeping, the first administrator, and the start-up lines; gives their
// summary for the service manager's status line.
std::string NodeApp::logStart(const Config& c) {
  asio::co_spawn(loops_.main(), cleanupSessionsLoop(store, pools_.db), asio::detached);
  asio::co_spawn(loops_.main(), pruneUsageLoop(store, pools_.db), asio::detached);
  asio::co_spawn(loops_.main(), releaseHeapLoop(pools_.db), asio::detached);

  if (auto created = ensureDefaultAdmin(store, c.adminPassword); !created) {
    logf("[node] 创建默认管理员失败: {}", created.error().text());
  } else if (*created) {
    logf("[node] 首次启动已创建默认管理员 admin，请登录后立即修改其口令");
  }

  // Counts that cannot be read show as 0.
  auto usersR = store.countUsers();
  auto accountsR = store.countAccounts(0);
  int64_t users = usersR ? *usersR : 0;
  int64_t accounts = accountsR ? *accountsR : 0;
  logf("[node] 启动 {} node_id={} port={} center={} 库={}(schema={} 用户={} 账号={}) cookie_path={} 会话={}",
       c.version, c.nodeID, c.port, c.centerBase, resolveDBPath(c.dbPath), store.schemaVersion(), users, accounts, c.cookiePath,
       formatDuration(c.sessionTTL));
  logf("[node] 榜单额度={} 次/{}/账号", meter.limit(), meter.policy().windowText());
  if (c.serviceKey.empty()) logf("[node] 警告: 未配置 service_key，登录数据无法回传总服务器（本地仍会落地）");
  if (fdLimit_ < kFdLimitWanted)
    logf("[node] 警告: 可打开文件数上限仅 {}（建议至少 {}），连接多时会拒绝新连接；请调高 LimitNOFILE 或 ulimit -n", fdLimit_,
         kFdLimitWanted);
  if (users == 0)
    logf("[node] 警告: 库中还没有节点用户，请执行 `vorn-node-v2 adduser <用户名> <口令>` 创建（首个用户为管理员）");
  return fmt::format("{} 用户={} 账号={} 库={}", c.version, users, accounts, resolveDBPath(c.dbPath));
}

// Binds both listeners and starts accepting; the error is the line to log.
Status NodeApp::listen(Listeners& l) {
  asio::io_context& ioc = loops_.main();
  if (!cfg.metricsAddr.empty()) {
    // Metrics on their own listener, never on the public port.
    l.metricsSources = {[&server = l.server] { return server.openConnections(); },
                        [this] { return center.stats(); },
                        [this] { return power.stats(); },
                        [this] { return meter.pendingCounts(); },
                        static_cast<int64_t>(std::time(nullptr)),
                        cfg.version,
                        loops_.size()};
    l.server.setObserver(countRequest);
    l.metrics = std::make_unique<net::Server>(ioc, static_cast<uint16_t>(cfg.metricsPort),
                                              metricsHandler(l.metricsSources));
    l.metrics->bindHost(cfg.metricsHost);
  }
  auto passed = net::listenOrAdopt(l.server);
  if (!passed) return Error("[node] 监听失败: " + passed.error().text());
  if (*passed) {
    logf("[node] 在 systemd 传入的套接字上服务 端口={}", l.server.port());
    if (l.server.port() != cfg.port)
      logf("[node] 警告: 传入套接字的端口 {} 与 -port {} 不同，以套接字为准", l.server.port(), cfg.port);
  }
  if (l.metrics) {
    if (auto st = l.metrics->listen(); !st) return Error("[node] 指标监听失败: " + st.error().text());
    logf("[node] 指标: http://{}/metrics", cfg.metricsAddr);
    asio::co_spawn(ioc, l.metrics->serve(), asio::detached);
  }
  startLogWriter();
  asio::co_spawn(ioc, l.server.serve(), [](std::exception_ptr e, Status st) {
    if (e || !st) {
      logf("[node] 监听失败: {}", e ? std::string("internal error") : st.error().text());
      stopLogWriter();
      ::_exit(1);
    }
  });
  return Status::success();
}

void NodeApp::stopOnSignal(Listeners& l, net::Loops& loops) {
  asio::io_context& ioc = loops.main();
  logf("[node] 收到退出信号，开始优雅关闭…");
  if (l.metrics) asio::co_spawn(ioc, l.metrics->shutdown(kMetricsShutdownWait), asio::detached);
  asio::co_spawn(ioc, l.server.shutdown(kShutdownWait), [&loops](std::exception_ptr) {
    logf("[node] 已退出");
    loops.stop();
  });
}

// After the loops stop: the workers finish their queues, then the counts
// still in memory are committed, then the database closes.
void NodeApp::finish(net::WorkerPools& pools) {
  pools.db.stop();
  pools.hash.stop();
  pools.db.join();
  pools.hash.join();
  meter.stop();
  (void)store.close();
  stopLogWriter();
}

}  // namespace vorn
