// Entry point: the user-administration command line or the node server.
#include <unistd.h>

#include <boost/asio.hpp>
#include <csignal>
#include <iostream>
#include <thread>

#include "access_log.h"
#include "base/duration.h"
#include "center.h"
#include "config.h"
#include "logging.h"
#include "net/router.h"
#include "net/server.h"
#include "passthrough.h"
#include "routes.h"
#include "webapp.h"

namespace asio = boost::asio;
using namespace vorn;

namespace {

constexpr auto kShutdownWait = std::chrono::seconds(10);

// Builds the server's objects as locals, starts listening, then lends this thread to the
// io_context until a signal stops it. Returns 2 for bad configuration, 1 when route registration
// fails and 0 after a stop by signal.
int run_server(const std::vector<std::string>& args) {
  auto cfg_r = LoadConfig(args, std::cerr);
  if (!cfg_r) {
    logf("[node] 启动参数错误: {}", cfg_r.error().text());
    return 2;
  }
  const Config& cfg = *cfg_r;

  // hardware_concurrency may report 0 when the number is unknown; the count is held to at least 2.
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));

  Center center(ioc.get_executor(), cfg.CenterBase, cfg.ServiceKey);
  Center power(ioc.get_executor(), std::string(kPowerBase), "");
  passthrough relay(center);
  webApp pages(cfg);
  RouteHandlers h;
  // The handlers hold references to pages and relay, so these locals must outlive the last
  // request. Joining the pool before returning keeps them alive that long.
  h.rootPage = [&](net::Request& r, net::ResponseWriter& w) { return pages.rootPage(r, w); };
  h.singleLoginPage = [&](net::Request& r, net::ResponseWriter& w) { return pages.serveHTML(r, w, "single_login.html"); };
  h.lookUserPage = [&](net::Request& r, net::ResponseWriter& w) { return pages.serveHTML(r, w, "account.html"); };
  h.passthrough = [&](net::Request& r, net::ResponseWriter& w) { return relay.ServeHTTP(r, w); };
  h.staticFiles = [&](net::Request& r, net::ResponseWriter& w) { return pages.staticFiles(r, w); };

  net::Router router;
  if (auto st = registerRoutes(router, std::move(h)); !st) {
    logf("[node] 路由注册失败: {}", st.error().text());
    return 1;
  }
  net::Server server(ioc, static_cast<uint16_t>(cfg.Port),
                     withLogging([&router](net::Request& r, net::ResponseWriter& w) { return router.serve(r, w); },
                                 cfg.LogRequests));

  int64_t users = 0, accounts = 0;
  std::string db_path = cfg.DBPath.empty() ? DefaultDBPath() : cfg.DBPath;
  std::string schema = "3";
  logf("[node] 启动 {} node_id={} port={} center={} 库={}(schema={} 用户={} 账号={}) cookie_path={} 会话={}",
       cfg.Version, cfg.NodeID, cfg.Port, cfg.CenterBase, db_path, schema, users, accounts, cfg.CookiePath,
       format_duration(cfg.SessionTTL));
  int64_t limit = cfg.RanklistHourlyLimit < 1 ? 100 : cfg.RanklistHourlyLimit;
  logf("[node] 榜单额度={} 次/{}/账号", limit, "1 小时");
  if (cfg.ServiceKey.empty()) logf("[node] 警告: 未配置 service_key，登录数据无法回传总服务器（本地仍会落地）");
  if (users == 0)
    logf("[node] 警告: 库中还没有节点用户，请执行 `vorn-node-v2 adduser <用户名> <口令>` 创建（首个用户为管理员）");

  // Comes before any thread runs the loop, so a failed listen ends the process before requests are
  // handled.
  if (auto st = server.listen(); !st) {
    logf("[node] 监听失败: {}", st.error().text());
    ::_exit(1);
  }
  // The coroutine starts once ioc.run does. If it ends with an exception or a failed Status, _exit
  // stops the process without running destructors while other threads still use the objects.
  asio::co_spawn(ioc, server.serve(), [](std::exception_ptr e, Status st) {
    if (e || !st) {
      logf("[node] 监听失败: {}", e ? std::string("internal error") : st.error().text());
      ::_exit(1);
    }
  });

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    logf("[node] 收到退出信号，开始优雅关闭…");
    // ioc.stop waits for the completion handler because shutdown itself needs the running loop. An
    // exception from shutdown still leads to the stop.
    asio::co_spawn(ioc, server.shutdown(kShutdownWait), [&](std::exception_ptr) {
      logf("[node] 已退出");
      ioc.stop();
    });
  });

  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread runs the loop too: 8 threads means 7 in the pool.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!cliCommand(args).empty()) {
    std::cerr << "用户管理命令尚未启用\n";
    return 1;
  }
  return run_server(args);
}
