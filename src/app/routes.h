// The route table.
#pragma once

#include <functional>

#include "net/router.h"

namespace vorn {

using Guard = std::function<net::Handler(net::Handler)>;

// Handlers of the route table; an empty one answers 501 until its service
// exists.
struct RouteHandlers {
  net::Handler rootPage, loginPage, batchLoginPage, singleLoginPage, lookUserPage;
  net::Handler apiLogin, apiLogout, apiMe, apiChangePassword;
  net::Handler health, singleLoginInfo, nodeMe, resetToken;
  net::Handler listAccounts, syncAccounts, getAccount, patchAccount, deleteAccount, refreshAccount, listQuota;
  net::Handler usage;
  net::Handler listUsers;
  net::Handler search, loginRelay, passthrough, staticFiles;
  Guard requirePage, requireAPI, requireAdminAPI;
};

Status registerRoutes(net::Router& router, RouteHandlers h);

}  // namespace vorn
