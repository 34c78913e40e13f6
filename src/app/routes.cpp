/*
 * Builds the node's route table from a set of handlers and registers it with the router. Each
 * handler is first given a stand-by reply in case it is empty, then wrapped in the guard its route
 * needs, and the finished pairs are added one by one until the end or the first error.
 */
#include "app/routes.h"

#include "net/reply.h"

namespace vorn {

namespace {

// An empty handler still gets its route, answering 501, so the request does not fall through to a
// broader pattern such as "/api/".
net::Handler orUnbuilt(net::Handler h) {
  if (h) return h;
  return [](net::Request&, net::ResponseWriter& w) -> net::awaitable<void> {
    co_await writeDetail(w, 501, "该功能尚未启用");
  };
}

// The handler owns its copy of the target, which therefore outlives this call.
net::Handler redirectTo(std::string target) {
  return [target = std::move(target)](net::Request&, net::ResponseWriter& w) -> net::awaitable<void> {
    redirectRelative(w, target);
    co_return;
  };
}

}  // namespace

Status registerRoutes(net::Router& r, RouteHandlers h) {
  // An empty guard leaves the handler as it is. Since guards wrap the result of orUnbuilt, a guard
  // sees the request before any 501 is sent.
  auto guard = [](const Guard& g, net::Handler x) { return g ? g(std::move(x)) : std::move(x); };
  auto page = [&](net::Handler x) { return guard(h.requirePage, orUnbuilt(std::move(x))); };
  auto api = [&](net::Handler x) { return guard(h.requireAPI, orUnbuilt(std::move(x))); };
  auto open = [&](net::Handler x) { return orUnbuilt(std::move(x)); };
  // Shared by the five search patterns below.
  net::Handler search = open(h.search);

  // For the users list requireAPI is the outer guard, so it runs before requireAdminAPI.
  const std::pair<const char*, net::Handler> table[] = {
      {"GET /{$}", open(h.rootPage)},
      {"GET /login", open(h.loginPage)},
      {"GET /batch_login", page(h.batchLoginPage)},
      {"GET /single_login", open(h.singleLoginPage)},
      {"GET /lookuser", open(h.lookUserPage)},
      {"GET /index.html", redirectTo("lookuser")},
      {"GET /accounts.html", redirectTo("batch_login")},
      {"POST /api/auth/login", open(h.apiLogin)},
      {"POST /api/auth/logout", open(h.apiLogout)},
      {"GET /api/auth/me", api(h.apiMe)},
      {"POST /api/auth/password", api(h.apiChangePassword)},
      {"GET /api/node/health", open(h.health)},
      {"GET /api/node/single-login", open(h.singleLoginInfo)},
      {"GET /api/node/me", api(h.nodeMe)},
      {"POST /api/node/token/reset", api(h.resetToken)},
      {"GET /api/node/accounts", api(h.listAccounts)},
      {"POST /api/node/accounts", api(h.syncAccounts)},
      {"GET /api/node/accounts/{xcx}", api(h.getAccount)},
      {"PATCH /api/node/accounts/{xcx}", api(h.patchAccount)},
      {"DELETE /api/node/accounts/{xcx}", api(h.deleteAccount)},
      {"POST /api/node/accounts/{xcx}/refresh", api(h.refreshAccount)},
      {"GET /api/node/quota", api(h.listQuota)},
      // a page session or the API token: the handler checks either
      {"GET /api/node/usage", open(h.usage)},
      {"GET /api/node/users", guard(h.requireAPI, guard(h.requireAdminAPI, orUnbuilt(h.listUsers)))},
      {"/searchherobyadcode", search},
      {"/searchrolenameinfo", search},
      {"/getherobyadcode", search},
      {"/searchroleinfo", search},
      {"/api/search/", search},
      {"/api/login/", open(h.loginRelay)},
      {"/api/", open(h.passthrough)},
      {"/", open(h.staticFiles)},
  };
  // On an error the patterns already added stay in the router.
  for (auto& [pattern, handler] : table) {
    if (auto st = r.handle(pattern, handler); !st) return st;
  }
  return Status::success();
}

}  // namespace vorn
