// The passthrough: every /api/ request no other route takes goes to the
// center server as it came.
#pragma once

#include "relay/center.h"
#include "net/http.h"
#include "net/server/router.h"

namespace vorn {

class Passthrough {
 public:
  // A body up to this size is read whole before the upstream is dialed.
  static constexpr size_t kPrereadBytes = 1 << 20;
  // The whole body must come at least this fast.
  static constexpr net::RateFloor kBodyFloor{};

  explicit Passthrough(Center& center) : center_(center) {}

  // The request body is read up to kPrereadBytes, then streamed to the
  // upstream as it arrives; 502 with the error text when no reply came.
  awaitable<void> serveHTTP(net::Request& r, net::ResponseWriter& w);
  // Every /api/ path no more specific route takes.
  Status addRoutes(net::Router& r);

 private:
  Center& center_;
};

}  // namespace vorn
