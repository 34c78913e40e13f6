// The node's services over one store, their routes, and the order in which
// the running node starts and stops; main only reads the options.
#pragma once

#include <chrono>
#include <memory>

#include "auth/auth.h"
#include "base/config.h"
#include "net/offload.h"
#include "net/server/router.h"
#include "net/server/server.h"
#include "node_api/node_api.h"
#include "relay/center.h"
#include "relay/login_caches.h"
#include "relay/login_proxy.h"
#include "relay/passthrough.h"
#include "meter/meter.h"
#include "search/search.h"
#include "store/store.h"
#include "web/webapp.h"

namespace vorn {

class NodeApp {
 public:
  // The node server from start to exit: opens the database, builds the
  // services, listens, and on SIGINT or SIGTERM stops them in order. Gives
  // the process's exit status.
  static int run(const Config& cfg, std::chrono::steady_clock::time_point started);

  // Upstream clients run on the main loop; blocking store work goes to pools.
  NodeApp(const Config& cfg, Store& store, net::Loops& loops, net::WorkerPools& pools,
          std::chrono::steady_clock::time_point started);

  // Each unit adds its own routes, in the order of the route table; fails
  // only on a malformed pattern.
  Status routes();
  // Every request of the public port, with the access log when enabled.
  net::Handler handler();

  const Config& cfg;
  Store& store;
  AuthManager auth;
  Center center;
  SessionCache loginData;
  Meter meter;
  Center power;
  SearchProxy search;
  OwnerCache loginOwners;
  LoginProxy login;
  Passthrough passthrough;
  NodeAPI nodeAPI;
  WebApp pages;
  net::Router router;

 private:
  struct Listeners;
  static Result<std::unique_ptr<Store>> openNodeStore(const Config& cfg);
  std::string logStart(const Config& cfg);
  Status listen(Listeners& l);
  void stopOnSignal(Listeners& l, net::Loops& loops);
  void finish(net::WorkerPools& pools);

  net::Loops& loops_;
  net::WorkerPools& pools_;
  uint64_t fdLimit_ = 0;  // the open-file limit in force, for the banner
};

}  // namespace vorn
