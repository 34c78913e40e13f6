#include "net/client/client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <atomic>
#include <thread>

#include "support/loopback.h"

using namespace vorn;
using vorn::testing::Loopback;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::awaitable;

namespace {

// Errors come back as values in a tuple, which lets the loops below end on a plain check of ec.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Bytes 0..250 repeated, handed out in uneven pieces.
class PatternBody final : public net::BodySource {
 public:
  explicit PatternBody(size_t n) : left_(n) {}
  awaitable<Result<size_t>> readSome(char* buf, size_t cap) override {
    // A piece is at most 7001 bytes, which is no multiple of 251, so pieces start at different
    // points of the pattern and a lost or repeated one shows up as a mismatch. Once left_ is 0 the
    // result is 0 bytes, which marks the end.
    size_t n = std::min({cap, left_, size_t{7001}});
    // pos_ carries on from call to call, so the bytes do not depend on how the reader sizes its
    // buffer.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((pos_ + i) % 251);
    pos_ += n;
    left_ -= n;
    co_return n;
  }

 private:
  size_t left_;
  size_t pos_ = 0;
};

// The same bytes that a PatternBody of n delivers, built in one go for comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// An empty err means success. A failure before the head leaves status at 0, while one in the body
// keeps the status that was already received.
struct Got {
  int status = 0;
  std::string body;
  std::string err;
};

// Reads the body to its end, up to 64 MiB, before returning; the pooling tests rely on that, since
// a connection can be used again only when its reply has been consumed.
awaitable<Got> fetch(net::Client& c, net::ClientRequest req) {
  Got g;
  auto r = co_await c.send(std::move(req));
  if (!r) {
    g.err = r.error().text();
    co_return g;
  }
  g.status = (*r)->status;
  auto b = co_await (*r)->readAll(64 << 20);
  if (!b) {
    g.err = b.error().text();
    co_return g;
  }
  g.body = *b;
  co_return g;
}

net::ClientRequest get(std::string url, std::string method = "GET") {
  net::ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

awaitable<void> pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(tuple_awaitable);
}

// An upstream that answers the first request of each connection with
// keep-alive, then either closes at once or closes when the next request
// arrives, without answering it: the two ways a pooled connection goes stale.
struct StaleUpstream {
  // CutWithFin / CutWithReset: the reply stops part way through its body and
  // the connection ends at once, so the last bytes and the end come together.
  enum class Mode { CloseAfterReply, DropNextRequest, CutWithFin, CutWithReset };
  tcp::acceptor acc;
  Mode mode;
  // closed lets a test wait until the upstream has really ended a connection; requests counts the
  // heads that arrived complete, including those never answered.
  int closed = 0;
  int requests = 0;

  StaleUpstream(asio::io_context& ioc, Mode m) : acc(ioc, {asio::ip::make_address("127.0.0.1"), 0}), mode(m) {}
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }

  // Accepts until the acceptor is closed, which makes async_accept return an error and ends the
  // loop. Connections run as coroutines of their own, so one that waits for a second request does
  // not hold up the next accept.
  awaitable<void> serve() {
    while (true) {
      auto [ec, s] = co_await acc.async_accept(tuple_awaitable);
      if (ec) co_return;
      asio::co_spawn(acc.get_executor(), conn(std::move(s)), asio::detached);
    }
  }
  // Reads up to the empty line that ends a head and returns false if the connection ends first.
  // Body bytes are not parsed: those that come along with the head are dropped with buf.
  awaitable<bool> readRequest(tcp::socket& s) {
    std::string buf;
    while (buf.find("\r\n\r\n") == std::string::npos) {
      char tmp[1024];
      auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), tuple_awaitable);
      if (ec) co_return false;
      buf.append(tmp, n);
    }
    ++requests;
    co_return true;
  }
  // The socket is taken by value so that it lives in the coroutine's frame for as long as the
  // connection is served.
  awaitable<void> conn(tcp::socket s) {
    bool read = co_await readRequest(s);
    if (!read) co_return;
    static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    static constexpr std::string_view kCut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart";
    bool cut = mode == Mode::CutWithFin || mode == Mode::CutWithReset;
    // Lingering for zero seconds makes close() send a reset instead of an orderly end.
    if (mode == Mode::CutWithReset) s.set_option(tcp::socket::linger(true, 0));
    // kCut promises 100 bytes and carries 4, so the client is still owed 96 when the connection
    // ends.
    co_await asio::async_write(s, asio::buffer(cut ? kCut : kReply), tuple_awaitable);
    // Waits for and counts the second request, then falls through to the close without answering
    // it.
    if (mode == Mode::DropNextRequest) co_await readRequest(s);
    boost::system::error_code ignore;
    s.close(ignore);
    // Counted after the close, so a test that sees the number rise knows that the end of the
    // connection is already on its way.
    ++closed;
  }
};

}  // namespace

TEST(Client, KeepsConnectionsAliveAndPools) {
  Loopback up;
  std::vector<Got> got;
  net::Client::Stats st;
  up.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    net::Client c(ex);
    // The calls run one after the other and each reads its body whole, so the first opens the
    // connection and the next two find it in the pool.
    for (int i = 0; i < 3; ++i) got.push_back(co_await fetch(c, get(up.origin() + "/a")));
    st = c.stats();
  });
  ASSERT_EQ(got.size(), 3u);
  for (auto& g : got) EXPECT_EQ(g.body, "ok") << g.err;
  EXPECT_EQ(st.opened, 1u);
  EXPECT_EQ(st.reused, 2u);
  EXPECT_EQ(st.idle, 1u);
}

// The request line carries the URL's path and query as written, whether its
// origin was parsed afresh or reused from the call before.
TEST(Client, SendsThePathAndQueryOfTheURL) {
  struct Case {
    std::string rest, target;
  };
  const std::vector<Case> cases{{"", "/"},
                                {"?a=1", "/?a=1"},
                                {"/p/q?x=%2F&y", "/p/q?x=%2F&y"},
                                {"/p#frag", "/p"},
                                {"/p?q=1#frag", "/p?q=1"},
                                {"#frag", "/"}};
  Loopback up;
  std::vector<std::string> errs;
  up.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    net::Client c(ex);
    std::string upper = "HTTP" + up.origin().substr(4);
    // Each case: a fresh parse, one reusing it, and another fresh one.
    for (const auto& tc : cases) {
      for (const std::string& base : {up.origin(), up.origin(), upper}) {
        Got g = co_await fetch(c, get(base + tc.rest));
        if (!g.err.empty()) errs.push_back(g.err);
      }
    }
  });
  EXPECT_TRUE(errs.empty()) << errs.front();
  ASSERT_EQ(up.seen.size(), cases.size() * 3);
  for (size_t i = 0; i < up.seen.size(); ++i) EXPECT_EQ(up.seen[i].target, cases[i / 3].target) << i;
}

TEST(Client, IdleLimitsHoldAcrossLoopsAndIdleConnectionsAreReaped) {
  using namespace std::chrono_literals;
  Loopback up;
  // Slow replies, so that each burst opens one connection per request.
  up.reply = [](net::Request&, net::ResponseWriter& w) -> awaitable<void> {
    co_await pause(50ms);
    co_await w.write("ok");
  };
  asio::io_context other;  // a second event loop sharing the client
  // Keeps other.run() from returning while that loop has nothing to do yet.
  auto work = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });
  std::vector<net::Client::Stats> st;
  up.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    net::ClientLimits lim;
    lim.maxIdle = 3;
    lim.maxIdlePerHost = 2;
    lim.idleTimeout = 1s;
    net::Client c(ex, lim);
    // Atomic because coroutines on both threads increment it; want is changed only by the test's
    // own coroutine.
    std::atomic<int> done = 0;
    int want = 0;
    // Starts n fetches at once on the given executor. The origin is copied into each coroutine,
    // since the parameter is gone by the time they run.
    auto burst = [&](asio::any_io_executor on, std::string origin, int n) {
      want += n;
      for (int i = 0; i < n; ++i)
        asio::co_spawn(on, [&c, &done, origin]() -> awaitable<void> {
          co_await fetch(c, get(origin + "/x"));
          ++done;
        }, asio::detached);
    };
    burst(ex, up.origin(), 3);
    // All six requests overlap within the 50 ms reply time, so none can reuse another's
    // connection: 6 are opened and, with the limit of 2 per host, 2 stay idle.
    burst(other.get_executor(), up.origin(), 3);
    while (done < want) co_await pause(5ms);
    st.push_back(c.stats());  // at most 2 idle to the host, both loops together
    burst(ex, "http://localhost:" + std::to_string(up.port()), 2);
    while (done < want) co_await pause(5ms);
    st.push_back(c.stats());  // at most 3 in all
    // Longer than the idle time-out of 1 s, with some room for the reaping to happen.
    co_await pause(1300ms);
    st.push_back(c.stats());  // all reaped
  });
  // The guard has to go before the join: until then run() does not return and the thread would
  // never end.
  work.reset();
  other_thread.join();
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].opened, 6u);
  EXPECT_EQ(st[0].idle, 2u);
  EXPECT_EQ(st[1].opened, 8u);
  EXPECT_EQ(st[1].idle, 3u);
  EXPECT_EQ(st[2].idle, 0u);
}

TEST(Client, StalePooledConnectionIsDetectedOrRetriedOnlyWhenSafe) {
  // Closed while idle: found closed before use, even for a POST.
  {
    asio::io_context ioc;
    StaleUpstream up(ioc, StaleUpstream::Mode::CloseAfterReply);
    std::vector<Got> got;
    net::Client::Stats st;
    asio::co_spawn(ioc, up.serve(), asio::detached);
    asio::co_spawn(ioc, [&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      net::Client c(ex);
      got.push_back(co_await fetch(c, get(up.origin() + "/1")));
      while (up.closed < 1) co_await pause(std::chrono::milliseconds(5));
      // The loop above has waited for the upstream's close, so the pooled connection is already
      // dead when this POST looks for one.
      auto post = get(up.origin() + "/2", "POST");
      post.body = net::OutBody::of("{}");
      got.push_back(co_await fetch(c, std::move(post)));
      st = c.stats();
      // Ends serve(), without which ioc.run() would not return.
      up.acc.close();
    }, asio::detached);
    ioc.run();
    ASSERT_EQ(got.size(), 2u);
    for (auto& g : got) EXPECT_EQ(g.body, "ok") << g.err;
    EXPECT_EQ(st.opened, 2u);
    EXPECT_EQ(st.reused, 0u);
    // One request per call: the POST went straight to a new connection and was not sent twice.
    EXPECT_EQ(up.requests, 2);
  }
  // Closed as the next request arrives: a GET is sent again on a new
  // connection, a POST is not (the upstream may have acted on it).
  for (const char* method : {"GET", "POST"}) {
    asio::io_context ioc;
    StaleUpstream up(ioc, StaleUpstream::Mode::DropNextRequest);
    std::vector<Got> got;
    net::Client::Stats st;
    asio::co_spawn(ioc, up.serve(), asio::detached);
    asio::co_spawn(ioc, [&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      net::Client c(ex);
      got.push_back(co_await fetch(c, get(up.origin() + "/1")));
      got.push_back(co_await fetch(c, get(up.origin() + "/2", method)));
      // Taken after both calls, so opened includes a connection made for a retry.
      st = c.stats();
      up.acc.close();
    }, asio::detached);
    ioc.run();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, "ok");
    if (std::string(method) == "GET") {
      EXPECT_EQ(got[1].body, "ok") << got[1].err;
      EXPECT_EQ(st.opened, 2u);
      // The first request, the dropped one and its repetition on the second connection make 3.
      EXPECT_EQ(up.requests, 3);
    } else {
      // The POST is reported as failed, and opened staying at 1 shows that no second attempt was
      // made.
      EXPECT_NE(got[1].err.find("unexpected EOF"), std::string::npos) << got[1].err;
      EXPECT_EQ(st.opened, 1u);
      EXPECT_EQ(up.requests, 2);
    }
  }
}

// The end of a reply cut short is seen at once, not after the time limit,
// even when it arrives with the last bytes in one readiness report.
TEST(Client, ReplyCutShortFailsAtOnce) {
  for (auto mode : {StaleUpstream::Mode::CutWithFin, StaleUpstream::Mode::CutWithReset}) {
    asio::io_context ioc;
    StaleUpstream up(ioc, mode);
    Got got;
    asio::co_spawn(ioc, up.serve(), asio::detached);
    asio::co_spawn(ioc, [&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      net::ClientLimits lim;
      // Long enough that the end of the connection comes first; had it been missed, the call would
      // fail after 5 s with a timeout text, which the last check rules out.
      lim.exchangeTimeout = std::chrono::seconds(5);
      net::Client c(ex, lim);
      got = co_await fetch(c, get(up.origin() + "/cut"));
      up.acc.close();
    }, asio::detached);
    ioc.run();
    // The head arrived complete, so the status is known even though the body failed.
    EXPECT_EQ(got.status, 200);
    EXPECT_FALSE(got.err.empty());
    EXPECT_EQ(got.err.find("timeout"), std::string::npos) << got.err;
  }
}

TEST(Client, FollowsRedirectsWithBrowserMethodRules) {
  Loopback up;
  // "/to/307" replies with status 307 and points to "/echo?from=307": the three digits after
  // "/to/" serve as both. Other paths echo the request as method|content type|body|authorization,
  // so one string shows what survived the redirect.
  up.reply = [&](net::Request& r, net::ResponseWriter& w) -> awaitable<void> {
    if (r.path.starts_with("/to/")) {
      w.header().set("Location", "/echo?from=" + r.path.substr(4));
      w.writeHeader(std::stoi(r.path.substr(4)));
    } else if (r.path == "/loop") {
      // A relative target: resolved against /loop it gives /loop again, so the chain never ends by
      // itself.
      w.header().set("Location", "loop");
      w.writeHeader(302);
    } else if (r.path == "/cross") {
      // Same server and port under another host name, which is enough to make it another origin.
      w.header().set("Location", "http://localhost:" + std::to_string(up.port()) + "/echo");
      w.writeHeader(302);
    } else {
      const auto& s = up.seen.back();
      co_await w.write(s.method + "|" + s.header.get("Content-Type") + "|" + s.body + "|" +
                       s.header.get("Authorization"));
    }
  };
  struct Case {
    const char* method;
    const char* path;
    const char* want;  // echo or error text
  };
  // After 301, 302 and 303 the request turns into a GET without body or Content-Type, hence
  // "GET|||Bearer a"; 307 and 308 repeat method, body and type unchanged.
  const Case cases[] = {
      {"POST", "/to/301", "GET|||Bearer a"},
      {"POST", "/to/302", "GET|||Bearer a"},
      {"PUT", "/to/303", "GET|||Bearer a"},
      {"GET", "/to/302", "GET|||Bearer a"},
      {"POST", "/to/307", "POST|application/json|x|Bearer a"},
      {"PUT", "/to/308", "PUT|application/json|x|Bearer a"},
      {"GET", "/cross", "GET|||"},  // credentials stay with their origin
      {"GET", "/loop", "stopped after 10 redirects"},
  };
  std::vector<Got> got;
  std::vector<size_t> requests;
  Got streamed;
  up.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    net::Client c(ex);
    for (const auto& k : cases) {
      auto req = get(up.origin() + k.path, k.method);
      req.header.set("Authorization", "Bearer a");
      if (std::string(k.method) != "GET") {
        req.header.set("Content-Type", "application/json");
        req.body = net::OutBody::of("x");
      }
      // seen grows over all the cases, so the difference gives the number of requests this one
      // caused, redirects included.
      size_t before = up.seen.size();
      got.push_back(co_await fetch(c, std::move(req)));
      requests.push_back(up.seen.size() - before);
    }
    // A streamed body is spent: a 307 comes back as it is.
    PatternBody big(200000);
    auto req = get(up.origin() + "/to/307", "POST");
    req.body = net::OutBody::stream(big, 200000);
    streamed = co_await fetch(c, std::move(req));
  });
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& text = got[i].err.empty() ? got[i].body : got[i].err;
    EXPECT_NE(text.find(cases[i].want), std::string::npos) << cases[i].method << " " << cases[i].path << ": " << text;
  }
  // /loop is the last case, and the streamed call afterwards adds nothing to this list.
  EXPECT_EQ(requests.back(), 11u);  // the first request and 10 redirects
  EXPECT_EQ(streamed.status, 307);
}

TEST(Client, StreamsRequestBodiesWithTheirFraming) {
  Loopback up;
  struct Case {
    size_t size;
    bool known;
    const char* framing;
  };
  // 3 << 20 is 3145728 bytes, which PatternBody hands out in at least 450 pieces, so the large
  // bodies cannot pass in one read.
  const Case cases[] = {{10, true, "Content-Length"}, {3 << 20, true, "Content-Length"}, {3 << 20, false, "Transfer-Encoding"}};
  std::vector<Got> got;
  up.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    net::Client c(ex);
    for (const auto& k : cases) {
      PatternBody src(k.size);
      auto req = get(up.origin() + "/up", "POST");
      // A size of -1 says that the length is not known in advance; the request then has to use
      // Transfer-Encoding instead of Content-Length.
      req.body = net::OutBody::stream(src, k.known ? static_cast<int64_t>(k.size) : -1);
      got.push_back(co_await fetch(c, std::move(req)));
    }
  });
  ASSERT_EQ(up.seen.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i].body, "ok") << got[i].err;
    // Compared inside EXPECT_TRUE so that a mismatch prints the case's index and not megabytes of
    // pattern.
    EXPECT_TRUE(up.seen[i].body == pattern(cases[i].size)) << i;
    EXPECT_TRUE(up.seen[i].header.has(cases[i].framing)) << i;
  }
}

TEST(Client, CallerGoneOrDeadlineAbandonsTheExchange) {
  Loopback up;
  int upstream_saw_gone = 0;
  // /partial sends its head and 4 bytes, flushed so that the client gets them while the reply is
  // still open. Every path then waits for the client to leave and counts whether it did.
  up.reply = [&](net::Request& r, net::ResponseWriter& w) -> awaitable<void> {
    if (r.path == "/partial") {
      w.writeHeader(200);
      co_await w.write("part");
      co_await w.flush();
    }
    co_await Loopback::waitGone(r);
    upstream_saw_gone += r.clientGone() ? 1 : 0;
  };
  std::string mid_body_err, before_reply_err, timeout_err, after_gone_err;
  std::string first_piece;
  net::Client::Stats st;
  up.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    net::Client c(ex);
    auto cancel = [] {
      return net::CancelToken{std::make_shared<asio::cancellation_signal>(), std::make_shared<bool>(false)};
    };
    // Sets the flag first and emits second, so that code woken by the signal sees the request as
    // cancelled. The token comes by value, and the copy shares the same flag and signal.
    auto fire = [](net::CancelToken t) {
      *t.flag = true;
      t.signal->emit(asio::cancellation_type::terminal);
    };

    // Gone while the body streams.
    auto req = get(up.origin() + "/partial");
    req.cancel = cancel();
    // The request is moved into send(), so a copy of its token is kept for firing later.
    auto token = req.cancel;
    auto r = co_await c.send(std::move(req));
    if (r) {
      char buf[16];
      auto n = co_await (*r)->readSome(buf, sizeof buf);
      if (n) first_piece.assign(buf, *n);
      fire(token);
      // The upstream never finishes this body, so the read can return only because the token was
      // fired.
      auto m = co_await (*r)->readSome(buf, sizeof buf);
      if (!m) mid_body_err = m.error().text();
    }

    // Gone before the reply's head.
    req = get(up.origin() + "/hang");
    req.cancel = cancel();
    token = req.cancel;
    asio::steady_timer t(ex, std::chrono::milliseconds(50));
    // Fires 50 ms after the start, while send() is still waiting for a head that /hang never
    // sends. The handler refers to token, which by now holds this request's token.
    t.async_wait([&](boost::system::error_code) { fire(token); });
    auto r2 = co_await c.send(std::move(req));
    if (!r2) before_reply_err = r2.error().text();

    // Already gone: nothing is sent.
    req = get(up.origin() + "/never");
    // This token was fired earlier and its signal will not be emitted again; the flag, still true,
    // is what tells the new request.
    req.cancel = token;
    auto r3 = co_await c.send(std::move(req));
    if (!r3) after_gone_err = r3.error().text();

    // No reply within the exchange limit.
    net::ClientLimits quick;
    quick.exchangeTimeout = std::chrono::milliseconds(200);
    // A client of its own, so that the short limit does not touch the other calls; st is taken
    // from c and does not cover this one.
    net::Client q(ex, quick);
    auto r4 = co_await q.send(get(up.origin() + "/hang"));
    if (!r4) timeout_err = r4.error().text();
    st = c.stats();
    co_await pause(std::chrono::milliseconds(50));  // let the upstream notice
  });
  EXPECT_EQ(first_piece, "part");
  EXPECT_NE(mid_body_err.find("context canceled"), std::string::npos) << mid_body_err;
  EXPECT_NE(before_reply_err.find("context canceled"), std::string::npos) << before_reply_err;
  EXPECT_NE(after_gone_err.find("context canceled"), std::string::npos) << after_gone_err;
  EXPECT_NE(timeout_err.find("timeout"), std::string::npos) << timeout_err;
  EXPECT_EQ(st.idle, 0u);  // no abandoned connection went back to the pool
  // /partial and /hang twice; /never did not go out.
  EXPECT_EQ(up.seen.size(), 3u);
  EXPECT_EQ(upstream_saw_gone, 3);
}
