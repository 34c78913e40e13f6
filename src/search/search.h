// The metered search API: API token in, one of the caller's accounts picked,
// its device number injected, the call relayed and counted.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "relay/center.h"
#include "net/http.h"
#include "meter/meter.h"
#include "net/server/router.h"
#include "store/records.h"

namespace vorn {

class AuthManager;

inline constexpr size_t kSearchBodyCap = 4 << 20;

// The reason the power service gave for an account's token being unusable;
// empty when the reply says nothing of the kind.
std::string accountUnusableReason(int status, std::string_view body);

// "账号的榜单额度已用满（…）…" for used > 0, the all-accounts text for 0.
std::string quotaExhaustedText(const QuotaPolicy& q, int64_t used, int64_t resetUnix);

// A JSON object body with the device number written into it (replacing
// any), re-encoded with sorted keys.
std::string bodyWithXcx(const boost::json::object& obj, std::string_view xcx);

class SearchProxy {
 public:
  SearchProxy(Center& center, Center& power, Store& store, Meter& meter, boost::asio::thread_pool& db);

  awaitable<void> serveHTTP(net::Request& r, net::ResponseWriter& w);
  // The metered paths, every method, no guard: the API token is checked
  // here.
  Status addRoutes(net::Router& r);

 private:
  // The token's user; none when the refusal has been written.
  awaitable<std::shared_ptr<const NodeUser>> authenticate(const net::Request& r, net::ResponseWriter& w);
  // A call answered here, without the upstream.
  struct Refusal {
    int status = 0;
    std::string detail;
    std::string retryAfter;    // a 429's Retry-After; empty: none
    std::optional<Error> err;  // a store error, answered by its kind

    static Refusal of(int status, std::string detail) { return {status, std::move(detail), {}, std::nullopt}; }
    static Refusal storeError(Error e) { return {0, {}, {}, std::move(e)}; }
  };
  // Why no account could be picked; none when mayPickAgain and an account
  // is usable after all.
  awaitable<std::optional<Refusal>> noAccount(int64_t owner, bool metered, AccountLease& lease, bool mayPickAgain);
  // 429; busy: every unit left is held by calls in flight.
  Refusal tooMany(int64_t used, int64_t resetUnix, bool busy) const;

  Center& center_;
  Center& power_;
  Store& store_;
  Meter& meter_;
  boost::asio::thread_pool& db_;
};

}  // namespace vorn
