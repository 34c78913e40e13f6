// Entry point: the user-administration command line or the node server.
#include <malloc.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <csignal>
#include <ctime>
#include <iostream>
#include <thread>

#include "base/duration.h"
#include "app/cli.h"
#include "app/metrics_exporter.h"
#include "app/node_app.h"
#include "base/metrics.h"
#include "base/config.h"
#include "base/logging.h"
#include "net/server.h"
#include "store/store.h"
#include "net/offload.h"

namespace asio = boost::asio;
using namespace vorn;

namespace {

constexpr auto kShutdownWait = std::chrono::seconds(10);

int runServer(const std::vector<std::string>& args) {
  const auto started = std::chrono::steady_clock::now();
  auto cfg_r = loadConfig(args, std::cerr);
  if (!cfg_r) {
    logf("[node] 启动参数错误: {}", cfg_r.error().text());
    return 2;
  }
  const Config& cfg = *cfg_r;

  static const BcryptCredentials credentials;
  StoreDeps deps;
  deps.credentials = &credentials;
  auto store_r = openStore(cfg.dbPath, cfg.nodeID, cfg.ranklistHourlyLimit, std::chrono::hours(1), deps);
  if (!store_r) {
    logf("[node] 初始化本地数据库失败: {}", store_r.error().text());
    return 1;
  }
  Store& store = **store_r;

  net::Loops loops(std::max(1u, std::thread::hardware_concurrency()));
  asio::io_context& ioc = loops.main();
  net::WorkerPools pools;
  // Taken over early: a signal during start-up waits in the queue instead of
  // killing the process.
  asio::signal_set signals(ioc, SIGINT, SIGTERM);

  NodeApp app(cfg, store, loops, pools, started);
  if (auto st = app.routes(); !st) {
    logf("[node] 路由注册失败: {}", st.error().text());
    return 1;
  }
  Center& center = app.center;
  Center& power = app.power;
  Meter& meter = app.meter;
  net::Server server(loops, static_cast<uint16_t>(cfg.port), app.handler());

  // Metrics on their own listener, never on the public port.
  MetricsSources metric_src{[&server] { return server.openConnections(); },
                            [&center] { return center.stats().idle; },
                            [&power] { return power.stats().idle; },
                            [&meter] { return meter.pendingCounts(); },
                            static_cast<int64_t>(std::time(nullptr)),
                            cfg.version};
  std::unique_ptr<net::Server> metrics_server;
  if (!cfg.metricsAddr.empty()) {
    server.setObserver(countRequest);
    metrics_server = std::make_unique<net::Server>(ioc, static_cast<uint16_t>(cfg.metricsPort),
                                                   metricsHandler(metric_src));
    metrics_server->bindHost(cfg.metricsHost);
  }

  asio::co_spawn(ioc, cleanupSessionsLoop(store, pools.db), asio::detached);

  if (auto created = ensureDefaultAdmin(store, cfg.adminPassword); !created) {
    logf("[node] 创建默认管理员失败: {}", created.error().text());
  } else if (*created) {
    logf("[node] 首次启动已创建默认管理员 admin，请登录后立即修改其口令");
  }

  // Counts that cannot be read show as 0.
  auto users_r = store.countUsers();
  auto accounts_r = store.countAccounts(0);
  int64_t users = users_r ? *users_r : 0;
  int64_t accounts = accounts_r ? *accounts_r : 0;
  const std::string db_path = resolveDBPath(cfg.dbPath);
  std::string schema = store.schemaVersion();
  logf("[node] 启动 {} node_id={} port={} center={} 库={}(schema={} 用户={} 账号={}) cookie_path={} 会话={}",
       cfg.version, cfg.nodeID, cfg.port, cfg.centerBase, db_path, schema, users, accounts, cfg.cookiePath,
       formatDuration(cfg.sessionTTL));
  logf("[node] 榜单额度={} 次/{}/账号", meter.limit(), meter.policy().windowText());
  if (cfg.serviceKey.empty()) logf("[node] 警告: 未配置 service_key，登录数据无法回传总服务器（本地仍会落地）");
  if (users == 0)
    logf("[node] 警告: 库中还没有节点用户，请执行 `vorn-node-v2 adduser <用户名> <口令>` 创建（首个用户为管理员）");

  if (auto st = server.listen(); !st) {
    logf("[node] 监听失败: {}", st.error().text());
    ::_exit(1);
  }
  if (metrics_server) {
    if (auto st = metrics_server->listen(); !st) {
      logf("[node] 指标监听失败: {}", st.error().text());
      ::_exit(1);
    }
    logf("[node] 指标: http://{}/metrics", cfg.metricsAddr);
    asio::co_spawn(ioc, metrics_server->serve(), asio::detached);
  }
  startLogWriter();
  asio::co_spawn(ioc, server.serve(), [](std::exception_ptr e, Status st) {
    if (e || !st) {
      logf("[node] 监听失败: {}", e ? std::string("internal error") : st.error().text());
      stopLogWriter();
      ::_exit(1);
    }
  });

  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    logf("[node] 收到退出信号，开始优雅关闭…");
    if (metrics_server) asio::co_spawn(ioc, metrics_server->shutdown(std::chrono::seconds(1)), asio::detached);
    asio::co_spawn(ioc, server.shutdown(kShutdownWait), [&](std::exception_ptr) {
      logf("[node] 已退出");
      loops.stop();
    });
  });

  loops.run();
  pools.db.stop();
  pools.hash.stop();
  pools.db.join();
  pools.hash.join();
  meter.flush();
  (void)store.close();
  stopLogWriter();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Request buffers come and go on every thread; without these, glibc keeps
  // handing freed heap back to the kernel (madvise plus a TLB shootdown on
  // every core) and faulting it in again on the next request.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
  // Past a file size limit (ulimit -f) a write fails with EFBIG, reported
  // like a full disk, instead of the signal killing the process.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::string cmd = cliCommand(args); !cmd.empty()) return runCLI(cmd, {args.begin() + 1, args.end()});
  return runServer(args);
}
