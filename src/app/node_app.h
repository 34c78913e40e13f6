// The node's services over one store and their route table, as the server
// runs them; main adds the listeners, signals and start-up lines.
#pragma once

#include <chrono>

#include "auth/auth.h"
#include "base/config.h"
#include "net/offload.h"
#include "net/router.h"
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
  // Upstream clients run on the main loop; blocking store work goes to pools.
  NodeApp(const Config& cfg, Store& store, net::Loops& loops, net::WorkerPools& pools,
          std::chrono::steady_clock::time_point started);

  // Fills the route table; fails only on a malformed pattern.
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
  Passthrough relay;
  NodeAPI nodeAPI;
  WebApp pages;
  net::Router router;
};

}  // namespace vorn
