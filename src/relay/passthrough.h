// The passthrough: every /api/ request no other route takes goes to the
// center server as it came.
#pragma once

#include "relay/center.h"
#include "net/http.h"
#include "net/server/router.h"

namespace vorn {

class Passthrough {
 public:
  explicit Passthrough(Center& center) : center_(center) {}

  // The request body is streamed to the upstream as it arrives, never held
  // whole; 502 with the error text when no reply came.
  awaitable<void> serveHTTP(net::Request& r, net::ResponseWriter& w);
  // Every /api/ path no more specific route takes.
  Status addRoutes(net::Router& r);

 private:
  Center& center_;
};

}  // namespace vorn
