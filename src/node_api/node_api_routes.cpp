// The routes of the management API under /api/node/.
#include "auth/auth.h"
#include "net/server/router.h"
#include "node_api/node_api.h"

namespace vorn {

// The bound handlers hold this object's pointer, so the NodeAPI must outlive the router that calls
// them.
Status NodeAPI::addRoutes(net::Router& r) {
  AuthManager& auth = d_.auth;
  // Binds without a guard, so a handler registered this way decides about the caller itself:
  // health and singleLoginInfo also answer signed-out callers, usage checks through
  // signedInOrToken.
  auto open = [this](auto fn) { return net::bindHandler(this, fn); };
  // Puts requireSessionAPI around the bound handler. Handlers that need the user still test for a
  // missing one, as me and resetToken do with a 401.
  auto api = [&](auto fn) { return auth.requireSessionAPI(open(fn)); };
  return net::addRoutes(r, metrics::Route::NodeAPI, {
      {"GET /api/node/health", open(&NodeAPI::health)},
      {"GET /api/node/single-login", open(&NodeAPI::singleLoginInfo)},
      {"GET /api/node/me", api(&NodeAPI::me)},
      {"POST /api/node/token/reset", api(&NodeAPI::resetToken)},
      {"GET /api/node/accounts", api(&NodeAPI::listAccounts)},
      {"POST /api/node/accounts", api(&NodeAPI::syncAccounts)},
      {"GET /api/node/accounts/{xcx}", api(&NodeAPI::getAccount)},
      {"PATCH /api/node/accounts/{xcx}", api(&NodeAPI::patchAccount)},
      {"DELETE /api/node/accounts/{xcx}", api(&NodeAPI::deleteAccount)},
      {"POST /api/node/accounts/{xcx}/refresh", api(&NodeAPI::refreshAccount)},
      {"GET /api/node/quota", api(&NodeAPI::listQuota)},
      // a page session or the API token: the handler checks either
      {"GET /api/node/usage", open(&NodeAPI::usage)},
      {"GET /api/node/users", auth.requireSessionAPI(auth.requireAdminAPI(open(&NodeAPI::listUsers)))},
  });
}

}  // namespace vorn
