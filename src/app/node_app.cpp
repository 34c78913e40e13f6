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
      auth(st, st, pools, c.CookieName, c.CookiePath, c.SessionTTL),
      center(loops.main().get_executor(), c.CenterBase, c.ServiceKey),
      loginData(kLoginCacheTTL),
      quota(st, c.RanklistHourlyLimit),
      power(loops.main().get_executor(), std::string(kPowerBase), ""),
      search(center, power, st, quota, pools.db, loops),
      loginOwners(kLoginCacheTTL),
      login(
          center, loginData, st, pools.db, [this](const net::Request& r) { return auth.CurrentUser(r); }, c,
          loginOwners),
      relay(center),
      nodeAPI({.cfg = c,
               .store = st,
               .auth = auth,
               .quota = quota,
               .center = center,
               .db = pools.db,
               .sessionCount = [this] { return static_cast<int64_t>(loginData.Count()); },
               .commitCounts = [this] { search.CommitCounts(); },
               .started = started}),
      pages(c, &auth) {
  power.set_metrics_service(metrics::Service::Power);
}

Status NodeApp::Routes() {
  using net::Request;
  using net::ResponseWriter;
  RouteHandlers h;
  h.loginPage = [this](Request& r, ResponseWriter& w) { return pages.loginPage(r, w); };
  h.batchLoginPage = [this](Request& r, ResponseWriter& w) { return pages.serveHTML(r, w, "batch_login.html"); };
  h.apiLogin = [this](Request& r, ResponseWriter& w) { return pages.apiLogin(r, w); };
  h.apiLogout = [this](Request& r, ResponseWriter& w) { return pages.apiLogout(r, w); };
  h.apiMe = [this](Request& r, ResponseWriter& w) { return pages.apiMe(r, w); };
  h.apiChangePassword = [this](Request& r, ResponseWriter& w) { return pages.apiChangePassword(r, w); };
  h.requirePage = [this](net::Handler next) { return auth.RequirePage(std::move(next)); };
  h.requireAPI = [this](net::Handler next) { return auth.RequireAPI(std::move(next)); };
  h.requireAdminAPI = [this](net::Handler next) { return auth.RequireAdminAPI(std::move(next)); };
  h.rootPage = [this](Request& r, ResponseWriter& w) { return pages.rootPage(r, w); };
  h.singleLoginPage = [this](Request& r, ResponseWriter& w) { return pages.serveHTML(r, w, "single_login.html"); };
  h.lookUserPage = [this](Request& r, ResponseWriter& w) { return pages.serveHTML(r, w, "account.html"); };
  h.singleLoginInfo = [this](Request& r, ResponseWriter& w) { return nodeAPI.SingleLoginInfo(r, w); };
  h.health = [this](Request& r, ResponseWriter& w) { return nodeAPI.Health(r, w); };
  h.nodeMe = [this](Request& r, ResponseWriter& w) { return nodeAPI.Me(r, w); };
  h.resetToken = [this](Request& r, ResponseWriter& w) { return nodeAPI.ResetToken(r, w); };
  h.listUsers = [this](Request& r, ResponseWriter& w) { return nodeAPI.ListUsers(r, w); };
  h.listAccounts = [this](Request& r, ResponseWriter& w) { return nodeAPI.ListAccounts(r, w); };
  h.syncAccounts = [this](Request& r, ResponseWriter& w) { return nodeAPI.SyncAccounts(r, w); };
  h.getAccount = [this](Request& r, ResponseWriter& w) { return nodeAPI.GetAccount(r, w); };
  h.patchAccount = [this](Request& r, ResponseWriter& w) { return nodeAPI.PatchAccount(r, w); };
  h.deleteAccount = [this](Request& r, ResponseWriter& w) { return nodeAPI.DeleteAccount(r, w); };
  h.refreshAccount = [this](Request& r, ResponseWriter& w) { return nodeAPI.RefreshAccount(r, w); };
  h.listQuota = [this](Request& r, ResponseWriter& w) { return nodeAPI.ListQuota(r, w); };
  h.search = [this](Request& r, ResponseWriter& w) { return search.ServeHTTP(r, w); };
  h.loginRelay = [this](Request& r, ResponseWriter& w) { return login.ServeHTTP(r, w); };
  h.passthrough = [this](Request& r, ResponseWriter& w) { return relay.ServeHTTP(r, w); };
  h.staticFiles = [this](Request& r, ResponseWriter& w) { return pages.staticFiles(r, w); };
  return registerRoutes(router, std::move(h));
}

net::Handler NodeApp::Handler() {
  return withLogging([this](net::Request& r, net::ResponseWriter& w) { return router.serve(r, w); }, cfg.LogRequests);
}

}  // namespace vorn
