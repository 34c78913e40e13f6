// The management JSON API under /api/node/: node status and identity, the
// caller's API token, the user list, and the account endpoints.
//
// Every store call runs on the database workers. Quota figures come from the
// meter's snapshot, so they include every call already answered.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>

#include "base/config.h"
#include "net/http.h"
#include "net/server/router.h"
#include "node_api/account_view.h"
#include "relay/center.h"
#include "meter/meter.h"
#include "store/quota.h"
#include "store/store.h"

namespace vorn {

class AuthManager;

inline constexpr size_t kSyncBodyLimit = 1 << 20;
inline constexpr size_t kPatchBodyLimit = 64 << 10;
inline constexpr size_t kRefreshDetailBytes = 200;

class NodeAPI {
 public:
  struct Deps {
    const Config& cfg;
    Store& store;
    AuthManager& auth;
    Meter& meter;
    Center& center;
    boost::asio::thread_pool& db;
    // Live entries of the login relay's login-data cache.
    std::function<int64_t()> sessionCount;
    std::chrono::steady_clock::time_point started;
  };

  explicit NodeAPI(Deps d);

  // Registers every endpoint below with its guard (node_api_routes.cpp).
  Status addRoutes(net::Router& r);

  // Status and identity (status_endpoints.cpp).
  net::awaitable<void> health(net::Request& r, net::ResponseWriter& w);
  net::awaitable<void> singleLoginInfo(net::Request& r, net::ResponseWriter& w);
  net::awaitable<void> me(net::Request& r, net::ResponseWriter& w);
  net::awaitable<void> resetToken(net::Request& r, net::ResponseWriter& w);
  net::awaitable<void> listUsers(net::Request& r, net::ResponseWriter& w);

  // Accounts and quota (account_endpoints.cpp, account_sync.cpp,
  // account_refresh.cpp).
  net::awaitable<void> listAccounts(net::Request& r, net::ResponseWriter& w);
  net::awaitable<void> getAccount(net::Request& r, net::ResponseWriter& w);
  net::awaitable<void> syncAccounts(net::Request& r, net::ResponseWriter& w);
  net::awaitable<void> patchAccount(net::Request& r, net::ResponseWriter& w);
  net::awaitable<void> deleteAccount(net::Request& r, net::ResponseWriter& w);
  net::awaitable<void> refreshAccount(net::Request& r, net::ResponseWriter& w);
  net::awaitable<void> listQuota(net::Request& r, net::ResponseWriter& w);

  // The hourly usage history (usage_endpoint.cpp).
  net::awaitable<void> usage(net::Request& r, net::ResponseWriter& w);

 private:
  // The signed-in caller of an account endpoint and the scope it asks for.
  struct Caller {
    const NodeUser& user;
    Scope scope;
  };
  enum class Access { Read, Change };
  // Checks the session, for a change the origin, then the scope; writes the
  // refusal (`scopeRefused` when a non-administrator asks for every owner)
  // and gives none when the request goes no further.
  static net::awaitable<std::optional<Caller>> callerOf(net::Request& r, net::ResponseWriter& w, Access access,
                                                        std::string_view scopeRefused);

  // Puts the page session's user, or the API token's, on the request;
  // writes the refusal and gives false when there is neither.
  net::awaitable<bool> signedInOrToken(net::Request& r, net::ResponseWriter& w);

  // The snapshot of the owner filter with every answered call in it.
  // Blocking: on a database worker.
  Result<QuotaSnapshot> snapshot(int64_t owner);
  // snapshot() as a map by device number.
  Result<QuotaItems> quotaMap(int64_t owner);

  Deps d_;
};

}  // namespace vorn
