// One request and its reply's head on one connection.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <memory>
#include <optional>

#include "net/client/client.h"
#include "net/client/internal/client_response_impl.h"

namespace vorn::net {

struct Attempt {
  std::unique_ptr<OwnedResponse> resp;
  std::optional<Error> err;
  bool nothingReceived = false;  // a stale pooled connection, safe to retry
  bool sourceFailed = false;
};

// Sends req on c and reads the reply's head. reused: c came from the pool,
// so a failure with nothing received may mean it was stale.
awaitable<Attempt> roundTrip(Client::Pool& pool, Exchange& x, const ClientRequest& req, const Origin& o,
                             std::shared_ptr<Conn> c, bool reused);

}  // namespace vorn::net
