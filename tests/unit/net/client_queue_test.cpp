// The limit on open connections per origin and the line of exchanges
// waiting for one.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "net/client/client.h"
#include "support/loopback.h"

using namespace vorn;
using vorn::testing::Loopback;
namespace asio = boost::asio;
using net::awaitable;

namespace {

// With this token a finished wait or read hands back its error code in a tuple instead of
// throwing, so a cancelled timer just ends the pause.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(tuple_awaitable);
}

// Without a token argument the request carries an empty CancelToken, so only the test that cancels
// has to build one.
net::ClientRequest get(std::string url, net::CancelToken cancel = {}) {
  net::ClientRequest r;
  r.url = std::move(url);
  r.cancel = std::move(cancel);
  return r;
}

// The body, or the error text.
awaitable<std::string> call(net::Client& c, net::ClientRequest req) {
  auto r = co_await c.send(std::move(req));
  if (!r) co_return "error: " + r.error().text();
  auto b = co_await (*r)->readAll(1 << 20);
  co_return b ? *b : "error: " + b.error().text();
}

// Upstream: /slow/N answers "N" after 30 ms, /hang waits for the caller to go.
void slowUpstream(Loopback& up) {
  up.reply = [](net::Request& r, net::ResponseWriter& w) -> awaitable<void> {
    if (r.path == "/hang") {
      co_await Loopback::waitGone(r);
      co_return;
    }
    co_await pause(std::chrono::milliseconds(30));
    // Takes what follows the last slash, so "/slow/3" answers "3" and the body tells which call it
    // belongs to.
    co_await w.write(r.path.substr(r.path.rfind('/') + 1));
  };
}

net::ClientLimits oneConn(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
  net::ClientLimits l;
  // With a single connection, a second call to the same origin has to wait for the first, which
  // makes the line easy to set up.
  l.maxConnsPerHost = 1;
  l.exchangeTimeout = timeout;
  return l;
}

}  // namespace

TEST(ClientQueue, WaitersAreServedInOrderOnTheConnectionsAllowed) {
  Loopback up;
  slowUpstream(up);
  std::vector<std::string> done;
  net::Client::Stats st, during;
  up.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    net::ClientLimits lim;
    lim.maxConnsPerHost = 2;
    net::Client c(ex, lim);
    // The spawned coroutines hold left, done and c by reference, so this coroutine has to stay
    // until left is back to 0.
    int left = 6;
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(ex, [&, i]() -> awaitable<void> {
        done.push_back(co_await call(c, get(up.origin() + "/slow/" + std::to_string(i))));
        --left;
      }, asio::detached);
    }
    // At 10 ms the first two replies, due after 30 ms, are still pending: two of the six calls
    // hold connections and the other four are in line.
    co_await pause(std::chrono::milliseconds(10));
    during = c.stats();
    while (left > 0) co_await pause(std::chrono::milliseconds(5));
    st = c.stats();
  });
  // Replies take the same 30 ms each, so the calls finish in pairs (0 and 1, then 2 and 3, then 4
  // and 5) and the finishing order shows the order of service.
  EXPECT_EQ(done, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_EQ(during.queued, 4u);
  EXPECT_EQ(st.opened, 2u);
  EXPECT_EQ(st.queued, 0u);
  EXPECT_EQ(st.idle, 2u);
  // The buckets together count the waits: six calls less the two that got a connection at once
  // makes four.
  uint64_t waits = 0;
  for (auto n : st.waitBuckets) waits += n;
  EXPECT_EQ(waits, 4u);
  EXPECT_GT(st.waitSeconds, 0.0);
}

// Both calls time out: the first on its connection, the second in line.
// The caller cannot tell them apart.
TEST(ClientQueue, WaiterTimingOutFailsLikeAnExchangeTimingOut) {
  Loopback up;
  slowUpstream(up);
  std::string first, second;
  up.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    net::Client c(ex, oneConn(std::chrono::milliseconds(200)));
    // Keeps the client and the captured strings alive until the spawned call has stored its
    // result.
    bool firstDone = false;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      first = co_await call(c, get(up.origin() + "/hang"));
      firstDone = true;
    }, asio::detached);
    // Gives the first call time to take the only connection, so that the second one is certain to
    // meet a full origin.
    co_await pause(std::chrono::milliseconds(20));
    second = co_await call(c, get(up.origin() + "/hang"));
    while (!firstDone) co_await pause(std::chrono::milliseconds(5));
  });
  // The exchange says where it was stopped; the waiter never got that far.
  const std::string timedOut = "timeout: no complete reply within the time limit";
  EXPECT_EQ(first, "error: GET " + up.origin() + "/hang: reading reply: " + timedOut);
  EXPECT_EQ(second, "error: GET " + up.origin() + "/hang: " + timedOut);
  // Only the first request reached the upstream; the second ended while still in line.
  EXPECT_EQ(up.seen.size(), 1u);
}

TEST(ClientQueue, CallerLeavingIsTakenOutOfLine) {
  Loopback up;
  slowUpstream(up);
  std::string gone, after;
  net::Client::Stats inLine, left;
  up.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    net::Client c(ex, oneConn());
    // This needs no counter: /slow/c can go out only after /slow/a has given up the connection,
    // and then takes 30 ms itself, so the first call is over before this string goes out of scope.
    std::string first;
    asio::co_spawn(ex, [&]() -> awaitable<void> { first = co_await call(c, get(up.origin() + "/slow/a")); },
                   asio::detached);
    co_await pause(std::chrono::milliseconds(5));
    // Signal and flag are both shared pointers, so the copy inside the request and the one kept
    // here refer to the same state.
    net::CancelToken token{std::make_shared<asio::cancellation_signal>(), std::make_shared<bool>(false)};
    asio::co_spawn(ex, [&]() -> awaitable<void> { gone = co_await call(c, get(up.origin() + "/slow/b", token)); },
                   asio::detached);
    co_await pause(std::chrono::milliseconds(5));
    inLine = c.stats();
    *token.flag = true;
    // The flag is set before the signal is emitted, so whatever the signal wakes already finds it
    // true.
    token.signal->emit(asio::cancellation_type::terminal);
    co_await pause(std::chrono::milliseconds(1));
    // About 11 ms have passed and /slow/a still holds the connection until 30 ms, so a count of 0
    // means that b left the line, not that it was served.
    left = c.stats();
    after = co_await call(c, get(up.origin() + "/slow/c"));
  });
  EXPECT_EQ(inLine.queued, 1u);
  EXPECT_EQ(left.queued, 0u);
  EXPECT_EQ(gone, "error: GET " + up.origin() + "/slow/b: context canceled");
  EXPECT_EQ(after, "c");
  ASSERT_EQ(up.seen.size(), 2u);  // b never went out
  EXPECT_EQ(up.seen[1].target, "/slow/c");
}

// Nothing listens: each call in line gets its own place in turn, fails to
// connect and hands the place on; none is left waiting for its time-out.
TEST(ClientQueue, FailingConnectionsDoNotStrandWaiters) {
  Loopback up;
  std::vector<std::string> errs;
  net::Client::Stats st;
  up.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Binding to port 0 gets a free port from the system; closing the acceptor again leaves a port
    // where connecting is refused.
    asio::ip::tcp::acceptor closed(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::string dead = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();
    net::Client c(ex, oneConn(std::chrono::milliseconds(5000)));
    int left = 3;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, [&]() -> awaitable<void> {
        errs.push_back(co_await call(c, get(dead + "/x")));
        --left;
      }, asio::detached);
    }
    auto start = std::chrono::steady_clock::now();
    // The 4 s guard is shorter than the 5 s exchange limit, so a stranded waiter shows up as a
    // missing entry in errs instead of ending in a time-out error.
    while (left > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(4))
      co_await pause(std::chrono::milliseconds(5));
    st = c.stats();
  });
  ASSERT_EQ(errs.size(), 3u);
  for (auto& e : errs) EXPECT_NE(e.find("connect: Connection refused"), std::string::npos) << e;
  EXPECT_EQ(st.queued, 0u);
}
