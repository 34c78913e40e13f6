// The server's reads of a caller's socket: deadlines cut callers that
// stall, and bytes that come while a request is served are kept.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/server/server.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vorn::net::awaitable;
using namespace std::chrono_literals;
// Hands the error code back as a value instead of throwing, since a cancelled timer or a closed
// connection is an expected result in these tests.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Owns the loop and a server on it. The member order matters: ioc comes before server, so it is
// built first and destroyed last. The constructor already listens, on port 0, so the system picks
// a free port and dial() can ask for it.
struct Harness {
  asio::io_context ioc;
  vorn::net::Server server;
  // Read when the test body has finished, so a test may change it after construction.
  std::chrono::milliseconds stopWait = 2s;
  explicit Harness(vorn::net::Handler h, vorn::net::ServerLimits limits = {})
      : server(ioc, 0, std::move(h), limits) {
    EXPECT_TRUE(server.listen().ok());
  }
  // Runs test next to the server, then shuts both down. A guard closes
  // everything after 20 s so a hang fails instead of blocking the suite.
  void run(std::function<awaitable<void>()> test) {
    asio::co_spawn(ioc, server.serve(), asio::detached);
    asio::steady_timer guard(ioc, 20s);
    guard.async_wait([this](boost::system::error_code ec) {
      // Cancelling the guard also completes this wait, with an error set; only a real expiry
      // arrives with none.
      if (!ec) {
        ADD_FAILURE() << "test hung";
        ioc.stop();
      }
    });
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          co_await test();
          // Skipped if the test throws; the exception then reaches the completion handler below,
          // which records the failure.
          co_await server.shutdown(stopWait);
        },
        [&](std::exception_ptr e) {
          if (e) ADD_FAILURE() << "test coroutine threw";
          guard.cancel();
          // Work still pending on the loop would otherwise keep run() from returning.
          ioc.stop();
        });
    ioc.run();
  }
  awaitable<tcp::socket> dial() {
    tcp::socket s(ioc);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
    co_return s;
  }
};

// Everything the server sends until it closes the connection.
awaitable<std::string> readToEnd(tcp::socket& s, boost::system::error_code* end) {
  std::string got;
  char buf[4096];
  while (true) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
    // Bytes are stored before the error is looked at, and the loop ends only on an error. The
    // caller gets that error through end and can tell an orderly close from a reset.
    got.append(buf, n);
    if (ec) {
      *end = ec;
      co_return got;
    }
  }
}

// The first two callers run into the header deadline. The third has had its reply on a connection
// that stays open, so the idle deadline ends it.
TEST(Server, StalledCallersAreCutAtTheirDeadline) {
  vorn::net::ServerLimits limits;
  limits.readHeaderTimeout = 1s;
  limits.idleTimeout = 1s;
  Harness h([](vorn::net::Request&, vorn::net::ResponseWriter& w) -> awaitable<void> { co_await w.write("ok"); },
            limits);
  struct Case {
    const char* name;
    std::string send;
    bool replied;
  };
  const Case cases[] = {
      {"silent from the start", "", false},
      {"stalled in the head", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", false},
      {"idle after a reply", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  struct Outcome {
    std::string got;
    boost::system::error_code end;
    bool finished = false;
  };
  Outcome out[std::size(cases)];
  h.run([&]() -> awaitable<void> {
    // All at once: each waits out its own deadline.
    int left = std::size(cases);
    // Used as an event, not a clock: it never expires by itself, and the last caller to finish
    // cancels it.
    asio::steady_timer all_done(h.ioc, asio::steady_timer::time_point::max());
    for (size_t i = 0; i < std::size(cases); ++i) {
      asio::co_spawn(
          h.ioc,
          [&, i]() -> awaitable<void> {
            auto s = co_await h.dial();
            if (!cases[i].send.empty()) co_await asio::async_write(s, asio::buffer(cases[i].send), asio::use_awaitable);
            out[i].got = co_await readToEnd(s, &out[i].end);
            out[i].finished = true;
          },
          [&](std::exception_ptr) {
            // Counts down after an exception too, so a failed caller cannot hang the test; its
            // finished flag stays false and is caught below.
            if (--left == 0) all_done.cancel();
          });
    }
    // Nothing suspends between the spawns and this wait, and one thread runs the loop, so the wait
    // is in place before the last cancel can come.
    co_await all_done.async_wait(tuple_awaitable);
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(out[i].finished);
    // eof means the server closed the connection in an orderly way; a reset would show up as
    // another error.
    EXPECT_EQ(out[i].end, asio::error::eof);
    EXPECT_EQ(out[i].got.find("200 OK") != std::string::npos, cases[i].replied) << out[i].got;
  }
}

TEST(Server, NextRequestSentWhileOneIsServedIsKept) {
  std::optional<asio::steady_timer> release_first;  // holds the first request until cancelled
  // Starts as true so that the check fails if the handler never gets as far as setting it.
  bool first_saw_gone = true;
  std::string replies;
  Harness h([&](vorn::net::Request& r, vorn::net::ResponseWriter& w) -> awaitable<void> {
    if (r.path == "/first") {
      // The 10 s limit lets the handler go on even if nobody cancels the timer, well before the
      // harness guard at 20 s.
      release_first.emplace(co_await asio::this_coro::executor, 10s);
      co_await release_first->async_wait(tuple_awaitable);
      // By now the second request's bytes have reached the socket. Incoming data must not be taken
      // for a caller that left.
      first_saw_gone = r.clientGone();
    }
    co_await w.write(r.path);
  });
  h.run([&]() -> awaitable<void> {
    auto s = co_await h.dial();
    std::string first = "GET /first HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(first), asio::use_awaitable);
    // Gives the server time to enter the first handler, so that the second request does not arrive
    // together with the first.
    asio::steady_timer pause(h.ioc, 50ms);
    co_await pause.async_wait(tuple_awaitable);
    // The first request is being served; the second one's bytes come now.
    std::string second = "GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Its Connection: close makes the server end the connection after this reply, which is what
    // lets readToEnd return.
    co_await asio::async_write(s, asio::buffer(second), asio::use_awaitable);
    pause.expires_after(50ms);
    co_await pause.async_wait(tuple_awaitable);
    // Empty if the first handler has not started yet.
    if (release_first) release_first->cancel();
    boost::system::error_code end;
    replies = co_await readToEnd(s, &end);
    release_first.reset();  // a timer must not outlive its loop
  });
  EXPECT_FALSE(first_saw_gone);
  auto a = replies.find("/first"), b = replies.find("/second");
  ASSERT_NE(a, std::string::npos) << replies;
  ASSERT_NE(b, std::string::npos) << replies;
  // The handler echoes the path, so the positions show that replies keep the order of the
  // requests.
  EXPECT_LT(a, b);
}

TEST(Server, HandlerMayOutlastTheHeaderTimeout) {
  vorn::net::ServerLimits limits;
  limits.readHeaderTimeout = 1s;
  bool saw_gone = true;
  std::string reply;
  Harness h(
      [&](vorn::net::Request& r, vorn::net::ResponseWriter& w) -> awaitable<void> {
        // A slow upstream: the head was read long ago, the caller still waits.
        asio::steady_timer slow(co_await asio::this_coro::executor, 1600ms);
        co_await slow.async_wait(tuple_awaitable);
        saw_gone = r.clientGone();
        co_await w.write("late");
      },
      limits);
  h.run([&]() -> awaitable<void> {
    auto s = co_await h.dial();
    std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    boost::system::error_code end;
    reply = co_await readToEnd(s, &end);
  });
  EXPECT_FALSE(saw_gone);
  EXPECT_NE(reply.find("late"), std::string::npos) << reply;
}

// A caller that sent half its body and went quiet, holding the socket open.
constexpr std::string_view kHalfBody = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789";

TEST(Server, StopCutsWhatOutlastsTheGracefulWait) {
  bool body_failed = false, handler_ended = false;
  // Lives outside the test coroutine so the socket stays open during shutdown. As a local there it
  // would close on return, and that close could end the body read instead of the stop.
  std::optional<tcp::socket> caller;
  Harness h([&](vorn::net::Request& r, vorn::net::ResponseWriter& w) -> awaitable<void> {
    // Content-Length promises 100 bytes and only 10 arrive, so this stays pending until something
    // ends it.
    auto body = co_await r.readBody(1024);
    body_failed = !body.ok();
    // Reached only if the handler is resumed with the failure; destroying its suspended frame
    // would leave this false.
    handler_ended = true;
    co_await w.write("late");
  });
  h.stopWait = 300ms;
  h.run([&]() -> awaitable<void> {
    caller.emplace(co_await h.dial());
    co_await asio::async_write(*caller, asio::buffer(kHalfBody), asio::use_awaitable);
    asio::steady_timer pause(h.ioc, 100ms);
    co_await pause.async_wait(tuple_awaitable);
  });
  // Ended by the stop, on the loop, not by the caller or a deadline.
  EXPECT_TRUE(handler_ended);
  EXPECT_TRUE(body_failed);
  EXPECT_EQ(h.server.openConnections(), 0u);
  // caller is declared before h and would outlive the loop its socket belongs to, so it is
  // released here.
  caller.reset();
}

TEST(Server, ConnectionsLeftWhenTheLoopIsDestroyedAreFreed) {
  // The frame of a handler waiting for the rest of a body must be freed
  // with the loop, though nothing shut the server down.
  auto alive = std::make_shared<int>(0);
  // Watches the counter without owning it: it expires only when the test, the handler's capture
  // and the copy in the coroutine frame have all let go.
  std::weak_ptr<int> held = alive;
  {
    bool started = false;
    asio::io_context ioc;
    std::optional<tcp::socket> caller;
    vorn::net::Server server(ioc, 0,
                             [alive, &started](vorn::net::Request& r, vorn::net::ResponseWriter& w) -> awaitable<void> {
                               // A copy held by the frame itself, so a leaked frame keeps held
                               // alive even after the handler object is gone.
                               auto keep = alive;
                               started = true;
                               (void)co_await r.readBody(1024);
                               co_await w.write("never");
                             });
    ASSERT_TRUE(server.listen().ok());
    asio::co_spawn(ioc, server.serve(), asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          caller.emplace(ioc);
          co_await caller->async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
          co_await asio::async_write(*caller, asio::buffer(kHalfBody), asio::use_awaitable);
          asio::steady_timer pause(ioc);
          // Polls for at most 250 × 20 ms = 5 s, which fits inside the 10 s given to run_for.
          for (int i = 0; i < 250 && !started; ++i) {
            pause.expires_after(20ms);
            co_await pause.async_wait(tuple_awaitable);
          }
          // Long enough for the handler to wait on the caller's socket.
          pause.expires_after(50ms);
          co_await pause.async_wait(tuple_awaitable);
          // Stops the loop without a shutdown, leaving the handler suspended in readBody.
          ioc.stop();
        },
        asio::detached);
    ioc.run_for(10s);
    EXPECT_TRUE(started);
    // The loop is not run again, so this close cannot wake the handler; only destruction is left
    // to free it.
    caller.reset();
  }
  // Drops the test's own reference, without which held could not expire.
  alive.reset();
  EXPECT_TRUE(held.expired());
}

}  // namespace

namespace {

TEST(Heads, FieldValuesCannotStartFieldsOfTheirOwn) {
  struct Case {
    std::string value, want;
  };
  // CR and LF each become one space, so "\r\n" leaves two and the length is unchanged; tabs and
  // non-ASCII bytes pass through. The longer values put the break at index 10 and, as the last
  // byte, at index 16, so positions past the first few bytes are covered.
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {"", ""},
                                         {"x\r\nX-Evil: 1", "x  X-Evil: 1"},
                                         {"0123456789\nabcdef", "0123456789 abcdef"},
                                         {"0123456789abcdef\r", "0123456789abcdef "},
                                         {"tab\tand \xC3\xA9 kept, long enough for words", "tab\tand \xC3\xA9 kept, long enough for words"}}) {
    // Starts with text already in the buffer, to show that the field is appended after it.
    std::string out = "HEAD\r\n";
    vorn::net::appendField(out, "X-A", c.value);
    EXPECT_EQ(out, "HEAD\r\nX-A: " + c.want + "\r\n") << c.value;
  }
}

}  // namespace
