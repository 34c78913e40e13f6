/*
 * Wires the node's services to one another and gathers their routes into a single router. The
 * constructor passes references between members, routes() must succeed before traffic is served,
 * and handler() then sends each request through the router.
 */
#include "app/node_app.h"

#include "app/internal/access_log.h"
#include "net/loops.h"
#include "base/metrics.h"

namespace vorn {

namespace {
// Every loop relays to both services: each gets its part of the connections.
net::ClientLimits upstreamLimits(const net::Loops& loops) {
  net::ClientLimits l;
  // The loop count lets the client divide its connections among the loops.
  l.loops = loops.size();
  return l;
}
}  // namespace

// Members are built in the order the header declares them, not the order written here. search
// keeps after center, power and meter, and login after loginOwners; moving a declaration can hand
// out an unbuilt member.
NodeApp::NodeApp(const Config& c, Store& st, net::Loops& loops, net::WorkerPools& pools,
                 std::chrono::steady_clock::time_point started)
    : cfg(c),
      store(st),
      auth(st, st, pools, c.cookieName, c.cookiePath, c.sessionTTL),
      center(loops.main().get_executor(), c.centerBase, c.serviceKey, upstreamLimits(loops)),
      loginData(kLoginCacheTTL),
      meter(st, loops, pools.db),
      power(loops.main().get_executor(), std::string(kPowerBase), "", upstreamLimits(loops)),
      search(center, power, st, meter, pools.db),
      loginOwners(kLoginCacheTTL),
      login(
          center, loginData, st, pools.db, [this](const net::Request& r) { return auth.currentUser(r); }, c,
          loginOwners),
      passthrough(center),
      nodeAPI({.cfg = c,
               .store = st,
               .auth = auth,
               .meter = meter,
               .center = center,
               .db = pools.db,
               .sessionCount = [this] { return static_cast<int64_t>(loginData.count()); },
               .started = started}),
      pages(c, &auth),
      loops_(loops),
      pools_(pools) {
  power.setMetricsService(metrics::Service::Power);
  auth.setTrustedProxies(c.trustedProxies);
  // Takes the name from auth, so both clients follow the one it reports.
  center.keepNodeCredentials(auth.cookieName());
  power.keepNodeCredentials(auth.cookieName());
}

// Stops at the first unit that fails and returns its error; the fallback comes last.
Status NodeApp::routes() {
  if (auto st = pages.addRoutes(router); !st) return st;
  if (auto st = nodeAPI.addRoutes(router); !st) return st;
  if (auto st = search.addRoutes(router); !st) return st;
  if (auto st = login.addRoutes(router); !st) return st;
  if (auto st = passthrough.addRoutes(router); !st) return st;
  return pages.addFallbackRoute(router);
}

net::Handler NodeApp::handler() {
  // The lambda holds this, so the NodeApp must outlive the server using it.
  return withLogging([this](net::Request& r, net::ResponseWriter& w) { return router.serve(r, w); }, cfg.logRequests);
}

}  // namespace vorn
