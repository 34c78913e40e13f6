// The metered search API: API token in, one of the caller's accounts picked,
// its device number injected, the call relayed and counted.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include <functional>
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

// The outcome of one metered call.
struct MeteredResult {
  net::BufferWriter reply;
  std::optional<Error> err;  // set when no (complete) reply came
  int status() const { return reply.status(); }
  // A 2xx reply: the calls the quota counts.
  bool answered() const { return !err && status() >= 200 && status() <= 299; }
  const std::string& body() const { return reply.body(); }
  awaitable<void> writeTo(net::ResponseWriter& w);
};

// The reason the power service gave for an account's token being unusable;
// empty when the reply says nothing of the kind.
std::string accountUnusableReason(int status, std::string_view body);

// "账号的榜单额度已用满（…）…" for used > 0, the all-accounts text for 0.
std::string quotaExhaustedText(const QuotaPolicy& q, int64_t used, int64_t resetUnix);

// Writes the device number into the query (replacing every value) and, for a
// JSON object body, into the object, re-encoded with sorted keys.
void withXcx(text::QueryPairs& query, std::string& body, const boost::json::object* obj, std::string_view xcx);

class SearchProxy {
 public:
  SearchProxy(Center& center, Center& power, Store& store, Meter& meter, boost::asio::thread_pool& db);

  awaitable<void> serveHTTP(net::Request& r, net::ResponseWriter& w);
  // The metered paths, every method, no guard: the API token is checked
  // here.
  Status addRoutes(net::Router& r);

 private:
  struct Call;
  // The token's user only; false when the reply has been written.
  awaitable<bool> authenticate(Call& c, net::ResponseWriter& w);
  awaitable<void> explicitCall(Call& c, net::ResponseWriter& w);
  awaitable<void> pickedCalls(Call& c, net::ResponseWriter& w);
  awaitable<void> relayMetered(MeteredResult& out, Call& c, const text::QueryPairs& query, const std::string& body);
  static Outcome outcomeOf(const MeteredResult& res);
  // Releases the lease with the outcome and writes the reply.
  awaitable<void> finish(MeteredResult& res, Call& c, AccountLease lease, Outcome outcome, net::ResponseWriter& w);
  // The reply with the quota headers of the release.
  awaitable<void> writeMetered(MeteredResult& res, Call& c, const std::string& xcx, const Released& done,
                               net::ResponseWriter& w);
  static void logMark(const NodeUser& u, const std::string& xcx, const std::string& reason, const Result<Account>& r);
  // Answers a call for which no account could be picked. True, with nothing
  // written, when mayPickAgain and an account is usable after all.
  awaitable<bool> noAccount(net::ResponseWriter& w, Call& c, AccountLease& lease, bool mayPickAgain);
  awaitable<void> forwardPlain(Call& c, net::ResponseWriter& w, const text::QueryPairs& query, std::string body);
  // 429; busy: every unit left is held by calls in flight.
  awaitable<void> tooMany(net::ResponseWriter& w, int64_t used, int64_t resetUnix, bool busy);

  Center& center_;
  Center& power_;
  Store& store_;
  Meter& meter_;
  boost::asio::thread_pool& db_;
};

}  // namespace vorn
