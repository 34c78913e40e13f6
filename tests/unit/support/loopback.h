// A scriptable upstream on a loopback port (the node's own HTTP server) that
// records every request it receives, for tests of the outbound client.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/server/server.h"

namespace vorn::testing {

namespace asio = boost::asio;
using net::awaitable;

struct Seen {
  std::string method;
  std::string target;
  net::Headers header;
  std::string body;
};

class Loopback {
 public:
  using Reply = std::function<awaitable<void>(net::Request&, net::ResponseWriter&)>;

  Loopback() : server_(ioc, 0, [this](net::Request& r, net::ResponseWriter& w) { return serve(r, w); }) {
    EXPECT_TRUE(server_.listen().ok());
  }

  asio::io_context ioc;
  Reply reply;  // answers every request after it is recorded; none: 200 "ok"
  std::vector<Seen> seen;

  uint16_t port() const { return server_.port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Runs test on the loop together with the upstream, then stops both.
  void run(std::function<awaitable<void>()> test) {
    asio::co_spawn(ioc, server_.serve(), asio::detached);
    asio::co_spawn(
        ioc,
        [this, test]() -> awaitable<void> {
          co_await test();
          co_await server_.shutdown(std::chrono::seconds(2));
        },
        [this](std::exception_ptr e) {
          if (e) ADD_FAILURE() << "test coroutine threw";
          ioc.stop();
        });
    ioc.run();
  }

  // Waits until the client side of a request has gone (or the server stops).
  static awaitable<void> waitGone(net::Request& r) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, std::chrono::seconds(20));
    co_await t.async_wait(asio::bind_cancellation_slot(r.gone->slot(), asio::as_tuple(asio::use_awaitable)));
  }

 private:
  awaitable<void> serve(net::Request& r, net::ResponseWriter& w) {
    Seen s{r.method, r.uri, r.header, {}};
    auto body = co_await r.readBody(64 << 20);
    if (body) s.body = *body;
    seen.push_back(std::move(s));
    if (reply) {
      co_await reply(r, w);
    } else {
      co_await w.write("ok");
    }
  }

  net::Server server_;
};

}  // namespace vorn::testing
