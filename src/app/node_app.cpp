#include "app/node_app.h"

#include "app/access_log.h"
#include "app/routes.h"
#include "net/loops.h"
#include "base/metrics.h"

namespace vorn {

NodeApp::NodeApp(const Config& c, Store& st, net::Loops& loops, net::WorkerPools& pools,
                 std::chrono::steady_clock::time_point started)
    : cfg(c),
      store(st),
      auth(st, st, pools, c.cookieName, c.cookiePath, c.sessionTTL),
      center(loops.main().get_executor(), c.centerBase, c.serviceKey),
      loginData(kLoginCacheTTL),
      meter(st, loops, pools.db),
      power(loops.main().get_executor(), std::string(kPowerBase), ""),
      search(center, power, st, meter, pools.db),
      loginOwners(kLoginCacheTTL),
      login(
          center, loginData, st, pools.db, [this](const net::Request& r) { return auth.currentUser(r); }, c,
          loginOwners),
      relay(center),
      nodeAPI({.cfg = c,
               .store = st,
               .auth = auth,
               .meter = meter,
               .center = center,
               .db = pools.db,
               .sessionCount = [this] { return static_cast<int64_t>(loginData.count()); },
               .started = started}),
      pages(c, &auth) {
  power.setMetricsService(metrics::Service::Power);
}

Status NodeApp::routes() {
  using net::Request;
  using net::ResponseWriter;
  RouteHandlers h;
  h.loginPage = [this](Request& r, ResponseWriter& w) { return pages.loginPage(r, w); };
  h.batchLoginPage = [this](Request& r, ResponseWriter& w) { return pages.serveHTML(r, w, "batch_login.html"); };
  h.apiLogin = [this](Request& r, ResponseWriter& w) { return pages.apiLogin(r, w); };
  h.apiLogout = [this](Request& r, ResponseWriter& w) { return pages.apiLogout(r, w); };
  h.apiMe = [this](Request& r, ResponseWriter& w) { return pages.apiMe(r, w); };
  h.apiChangePassword = [this](Request& r, ResponseWriter& w) { return pages.apiChangePassword(r, w); };
  h.requirePage = [this](net::Handler next) { return auth.requirePage(std::move(next)); };
  h.requireAPI = [this](net::Handler next) { return auth.requireAPI(std::move(next)); };
  h.requireAdminAPI = [this](net::Handler next) { return auth.requireAdminAPI(std::move(next)); };
  h.rootPage = [this](Request& r, ResponseWriter& w) { return pages.rootPage(r, w); };
  h.singleLoginPage = [this](Request& r, ResponseWriter& w) { return pages.serveHTML(r, w, "single_login.html"); };
  h.lookUserPage = [this](Request& r, ResponseWriter& w) { return pages.serveHTML(r, w, "account.html"); };
  h.singleLoginInfo = [this](Request& r, ResponseWriter& w) { return nodeAPI.singleLoginInfo(r, w); };
  h.health = [this](Request& r, ResponseWriter& w) { return nodeAPI.health(r, w); };
  h.nodeMe = [this](Request& r, ResponseWriter& w) { return nodeAPI.me(r, w); };
  h.resetToken = [this](Request& r, ResponseWriter& w) { return nodeAPI.resetToken(r, w); };
  h.listUsers = [this](Request& r, ResponseWriter& w) { return nodeAPI.listUsers(r, w); };
  h.listAccounts = [this](Request& r, ResponseWriter& w) { return nodeAPI.listAccounts(r, w); };
  h.syncAccounts = [this](Request& r, ResponseWriter& w) { return nodeAPI.syncAccounts(r, w); };
  h.getAccount = [this](Request& r, ResponseWriter& w) { return nodeAPI.getAccount(r, w); };
  h.patchAccount = [this](Request& r, ResponseWriter& w) { return nodeAPI.patchAccount(r, w); };
  h.deleteAccount = [this](Request& r, ResponseWriter& w) { return nodeAPI.deleteAccount(r, w); };
  h.refreshAccount = [this](Request& r, ResponseWriter& w) { return nodeAPI.refreshAccount(r, w); };
  h.listQuota = [this](Request& r, ResponseWriter& w) { return nodeAPI.listQuota(r, w); };
  h.search = [this](Request& r, ResponseWriter& w) { return search.serveHTTP(r, w); };
  h.loginRelay = [this](Request& r, ResponseWriter& w) { return login.serveHTTP(r, w); };
  h.passthrough = [this](Request& r, ResponseWriter& w) { return relay.serveHTTP(r, w); };
  h.staticFiles = [this](Request& r, ResponseWriter& w) { return pages.staticFiles(r, w); };
  return registerRoutes(router, std::move(h));
}

net::Handler NodeApp::handler() {
  return withLogging([this](net::Request& r, net::ResponseWriter& w) { return router.serve(r, w); }, cfg.logRequests);
}

}  // namespace vorn
