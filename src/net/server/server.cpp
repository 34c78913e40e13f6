#include "net/server/server.h"

#include <boost/asio.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "base/logging.h"
#include "net/internal/head_parser.h"
#include "net/server/internal/live_writer.h"
#include "net/internal/parse_io.h"
#include "net/server/internal/parser_body.h"
#include "net/server/internal/request_head.h"
#include "net/server/internal/server_conn.h"
#include "net/server/socket_activation.h"

namespace vorn::net {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

std::string peerText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string remoteOf(const tcp::socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  return ec ? std::string("unknown") : peerText(ep);
}

}  // namespace

struct Server::Impl {
  tcp::acceptor acceptor;
  explicit Impl(asio::io_context& ioc) : acceptor(ioc) {}
};

// Lingering close: how long request bytes still arriving after the reply
// are read and dropped in all, and the longest pause between them.
constexpr auto kLingerTime = std::chrono::seconds(30);
constexpr auto kLingerTimeout = std::chrono::seconds(5);
// A graceful stop still serves the first request of a connection accepted
// just before it (the caller connected to send one), if it comes this soon.
constexpr auto kFirstRequestGrace = std::chrono::seconds(2);
constexpr auto kNextRequestGrace = std::chrono::seconds(1);
// After the graceful wait: how long cut connections get to end (a sweep
// runs every 250 ms).
constexpr auto kCutWait = std::chrono::seconds(1);

Server::Server(asio::io_context& ioc, uint16_t port, Handler handler, ServerLimits limits)
    : port_(port), handler_(std::move(handler)), limits_(limits), impl_(std::make_unique<Impl>(ioc)) {
  loops_.push_back(std::make_unique<Loop>(ioc));
}

Server::Server(Loops& loops, uint16_t port, Handler handler, ServerLimits limits)
    : port_(port), handler_(std::move(handler)), limits_(limits), impl_(std::make_unique<Impl>(loops.main())) {
  for (size_t i = 0; i < loops.size(); ++i) loops_.push_back(std::make_unique<Loop>(loops.at(i)));
}

Server::~Server() = default;

Status Server::listen() {
  auto& acc = impl_->acceptor;
  boost::system::error_code ec;
  auto fail = [&](std::string_view step) {
    return Error(fmt::format("listen tcp {}:{}: {}: {}", host_, port_, step, ec.message()));
  };
  // Binds and listens on an opened acceptor.
  auto bind_listen = [&](const tcp::endpoint& ep) -> Status {
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) {
      boost::system::error_code ignore;
      acc.close(ignore);
      return fail("bind");
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    port_ = acc.local_endpoint().port();
    return Status::success();
  };
  if (!host_.empty()) {
    auto addr = asio::ip::make_address(host_, ec);
    if (ec) return Error(fmt::format("listen tcp {}:{}: {}", host_, port_, ec.message()));
    tcp::endpoint one(addr, port_);
    acc.open(one.protocol(), ec);
    if (ec) return fail("socket");
    return bind_listen(one);
  }
  tcp::endpoint ep(tcp::v6(), port_);
  acc.open(ep.protocol(), ec);
  if (ec) {  // no IPv6 on this machine: all IPv4 interfaces
    ep = tcp::endpoint(tcp::v4(), port_);
    acc.open(ep.protocol(), ec);
    if (ec) return fail("socket");
  } else {
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  return bind_listen(ep);
}

Status Server::adopt(int fd) {
  auto protocol = listeningProtocol(fd);
  if (!protocol) return Error("listen fd: " + protocol.error().text());
  boost::system::error_code ec;
  impl_->acceptor.assign(*protocol, fd, ec);
  if (!ec) port_ = impl_->acceptor.local_endpoint(ec).port();
  if (ec) return Error(fmt::format("listen fd {}: {}", fd, ec.message()));
  return Status::success();
}

awaitable<Status> Server::serve() {
  auto& acc = impl_->acceptor;
  size_t turn = 0;
  while (!shuttingDown_) {
    Loop* loop = loops_[turn++ % loops_.size()].get();
    auto [ec, sock] = co_await acc.async_accept(*loop->ioc, tuple_awaitable);
    // A connection accepted as the stop began is still served.
    if (ec) {
      if (shuttingDown_ || ec == asio::error::operation_aborted) break;
      // Too many open files and the like: back off briefly, keep serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(tuple_awaitable);
        continue;
      }
      co_return Error("accept tcp: " + ec.message());
    }
    sock.set_option(tcp::no_delay(true), ec);
    ++conns_;
    auto c = std::make_shared<Conn>(std::move(sock), loop);
    asio::co_spawn(*loop->ioc, session(std::move(c)), [this](std::exception_ptr) { --conns_; });
  }
  co_return Status::success();
}


// A connection's life: wait for a request, read its head, serve it, and
// go on while the connection stays reusable. The usual steps run in this
// one frame; only the slow paths (a head in pieces, an unsendable reply, a
// body to drain) await a coroutine of their own.
awaitable<void> Server::session(std::shared_ptr<Conn> c) {
  Loop& loop = *c->loop;
  loop.add(c.get());
  c->rd.bind(c->sock, c);
  c->rd.onUnclaimed = [conn = c.get()] { conn->watchStep(); };
  c->req.remoteAddr = remoteOf(c->sock);
  bool first = true;
  Next next = Next::Close;
  while (true) {
    c->watching = false;
    // Until the first bytes of the next request are in, unless the watch
    // of the last request brought them.
    if (c->buf.size() == 0) {
      if (!armForRequest(*c, first)) break;
      size_t n = 0;
      auto ec = c->rd.readNow(c->buf, 4096, &n);
      while (ec == asio::error::would_block) {
        co_await c->rd.readable();
        ec = c->rd.readNow(c->buf, 4096, &n);
      }
      if (ec) break;
      c->fresh = false;
    }
    c->idle = false;
    HeadParser<true> parser;
    // The next head is parsed into the room of the last one's target and
    // field list (a rare long list is not kept).
    parser.target = std::move(c->req.uri);
    if (c->req.header.size() <= 32) {
      parser.fields = std::move(c->req.header);
      parser.fields.clear();
    }
    // The head is usually in the buffer already: parsed without a read.
    auto ec = beginHead(*c, parser, first);
    first = false;
    if (ec || !parser.is_header_done()) {
      next = co_await readHead(*c, parser, ec);
      if (next != Next::Serve) break;
    } else {
      releaseHead(*c);
    }

    auto deadline = Clock::now() + limits_.writeTimeout;
    // The head is in: from here the handler's whole run is bounded by the
    // write deadline, not by the time allowed for sending a head.
    c->armAt(deadline);
    Request& req = c->req;
    req.reuse();
    takeRequestHead(parser, req, req.remoteAddr);
    unsigned version = parser.version;
    bool keep_alive = parser.keep_alive();

    // Once the body is in, the watch tells when the caller goes away.
    req.watchGone();
    Conn& conn = *c;
    auto arm_watch = [&conn, &req]() { conn.watch(req); };
    bool expect100 = version >= 11 && iequals(req.header.get("Expect"), "100-continue");
    ParserBody body(conn, conn.buf, parser, expect100, [&] {
      if (conn.buf.size() == 0) arm_watch();
    });
    if (!parser.is_done()) {
      req.body = &body;
    } else if (c->buf.size() == 0) {
      arm_watch();
    }

    LiveWriter w(conn, deadline, req.method == "HEAD", version, limits_.responseBuffer);
    if (!keep_alive || shuttingDown_) w.setClose();
    w.setHSTS(cameOverHTTPS(req));
    auto started = observer_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    try {
      co_await handler_(req, w);
    } catch (const std::exception& e) {
      // A handler must not throw; if one does, the connection is not reusable.
      logf("[node] 警告: 处理 {} {} 时抛出异常（连接将关闭）: {}", req.method, req.path, e.what());
      w.setClose();
    }
    if (observer_) observer_(req, w.status() == 0 ? 200 : w.status(), std::chrono::steady_clock::now() - started);
    if (shuttingDown_) w.setClose();
    std::optional<bool> finished = w.tryFinish();
    if (!finished) finished = co_await w.finish();
    req.body = nullptr;
    if (*req.goneFlag) {
      next = Next::Close;
      break;
    }
    if (!*finished) {
      next = Next::Linger;
      break;
    }
    if (!parser.is_done() && !co_await drainBody(*c, parser)) {
      next = Next::Linger;
      break;
    }
    next = Next::Serve;
  }
  if (next == Next::Linger) co_await lingeringClose(*c);
  loop.conns.erase(c.get());
  boost::system::error_code ignore;
  c->sock.shutdown(tcp::socket::shutdown_send, ignore);
  c->sock.close(ignore);
}

// Readies a connection to wait for its next request. False when it is to
// close instead (a graceful stop and nothing of a request in).
bool Server::armForRequest(Conn& c, bool first) {
  c.idle = true;
  // The room a large head took is not kept for the life of the connection.
  if (c.buf.capacity() > kHeadCutFloor) c.buf.shrink_to_fit();
  if (shuttingDown_ && !first && c.quiet()) return false;
  c.armAfter(first ? limits_.readHeaderTimeout : limits_.idleTimeout);
  return true;
}

boost::system::error_code Server::beginHead(Conn& c, HeadParser<true>& parser, bool fresh) {
  parser.header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
  parser.body_limit(boost::none);
  // A new connection's first head is due within the limit from the
  // accept; a later one from its first byte.
  if (!fresh) c.armAfter(limits_.readHeaderTimeout);
  return detail::feed(c.buf, parser);
}

// The rest of a head the buffer did not hold whole (ec: what beginHead
// found); a head that cannot be served gets the canned 400 or 431 reply.
awaitable<Server::Next> Server::readHead(Conn& c, HeadParser<true>& parser, boost::system::error_code ec) {
  if (ec == http::error::need_more || (!ec && !parser.is_header_done())) ec = co_await readHeadBytes(c, parser);
  releaseHead(c);
  if (!ec) co_return Next::Serve;
  if (c.headCut) ec = http::error::header_limit;
  c.buf.clear();  // what is left is never parsed: its room goes back now
  c.buf.shrink_to_fit();
  std::string_view reply;
  if (ec == http::error::header_limit) {
    reply = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  } else if (!c.timedOut && ec != http::error::end_of_stream && ec != asio::error::eof &&
             ec != http::error::partial_message && ec != asio::error::operation_aborted) {
    reply = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request";
  }
  if (reply.empty()) co_return Next::Close;
  c.armAfter(std::chrono::seconds(5));
  auto [wec, n] = co_await asio::async_write(c.sock, asio::buffer(reply), tuple_awaitable);
  co_return wec ? Next::Close : Next::Linger;
}

// As parseHeader, charging the buffer to the head budget after each read.
awaitable<boost::system::error_code> Server::readHeadBytes(Conn& c, HeadParser<true>& parser) {
  while (!parser.is_header_done()) {
    if (c.headCut) co_return http::error::header_limit;
    if (auto ec = detail::feed(c.buf, parser); ec != http::error::need_more) {
      if (ec) co_return ec;
      continue;
    }
    size_t want = boost::beast::read_size(c.buf, 65536), n = 0;
    auto ec = c.rd.readNow(c.buf, want, &n);
    if (ec == asio::error::would_block && parser.got_some()) {
      c.rd.recheck();
      ec = c.rd.readNow(c.buf, want, &n);
    }
    while (ec == asio::error::would_block) {
      co_await c.rd.readable();
      ec = c.rd.readNow(c.buf, want, &n);
    }
    if (c.headCut) co_return http::error::header_limit;
    if (ec == asio::error::eof) co_return detail::atEof(parser);
    if (ec) co_return ec;
    chargeHead(c);
  }
  co_return boost::system::error_code{};
}

// Over the budget, the largest unfinished head on this loop gives way: the
// loops share the budget but each sees only its own connections, and
// callers are spread over the loops evenly.
void Server::chargeHead(Conn& c) {
  size_t now = c.buf.capacity();
  if (now == c.headCharge) return;
  if (now > c.headCharge) headBytes_.fetch_add(now - c.headCharge, std::memory_order_relaxed);
  else headBytes_.fetch_sub(c.headCharge - now, std::memory_order_relaxed);
  c.headCharge = now;
  if (headBytes_.load(std::memory_order_relaxed) <= limits_.headBudget) return;
  Conn* big = nullptr;
  for (Conn* o : c.loop->conns) {
    if (!o->headCut && o->headCharge >= kHeadCutFloor && (big == nullptr || o->headCharge > big->headCharge)) big = o;
  }
  if (big == nullptr) return;
  big->headCut = true;
  releaseHead(*big);
  boost::system::error_code ignore;
  if (big != &c) big->sock.cancel(ignore);
}

void Server::releaseHead(Conn& c) {
  if (c.headCharge == 0) return;
  headBytes_.fetch_sub(c.headCharge, std::memory_order_relaxed);
  c.headCharge = 0;
}

// Reads and drops what the handler left unread of the body, within a
// bound; true when all of it came.
awaitable<bool> Server::drainBody(Conn& c, HeadParser<true>& parser) {
  size_t drained = 0;
  char scratch[8192];
  while (!parser.is_done() && drained <= limits_.maxDrainBytes) {
    parser.bodyData = scratch;
    parser.bodySize = sizeof scratch;
    c.armAfter(limits_.readHeaderTimeout);
    auto ec = co_await parseSome(c.rd, c.buf, parser);
    if (ec && ec != http::error::need_buffer) break;
    drained += sizeof scratch - parser.bodySize;
  }
  co_return parser.is_done();
}

// Closing a socket with received bytes unread makes the kernel send a reset,
// and a reset can destroy the reply still on its way to the caller. So the
// sending side is shut first and what the caller still sends is read and
// dropped, until it closes too, pauses too long, or the time is up.
awaitable<void> Server::lingeringClose(Conn& c) {
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  c.watching = false;
  c.idle = true;  // shutdown does not wait for it
  auto end = Clock::now() + kLingerTime;
  while (Clock::now() < end && !shuttingDown_) {
    c.buf.clear();
    c.armAt(std::min(end, Clock::now() + kLingerTimeout));
    c.rd.recheck();  // the caller's close may have come with its last bytes
    auto ec = co_await c.rd.readSome(c.buf, 64 * 1024);
    if (ec) break;
  }
}

// Connections close between requests, never while one is arriving. A new
// connection gets a short time for its first request, an idle keep-alive
// one a shorter time for its next: a request already on its way is served
// (with Connection: close) rather than meeting a closed socket, which a
// caller may not resend.
void Server::closeIdle(Clock::time_point began) {
  for (auto& l : loops_) {
    asio::post(*l->ioc, [loop = l.get(), began] {
      auto first = began + kFirstRequestGrace;
      auto next = began + kNextRequestGrace;
      for (Conn* c : loop->conns) {
        auto until = c->fresh ? first : next;
        if (c->idle && c->deadline > until) c->armAt(until);
      }
    });
  }
}

awaitable<void> Server::shutdown(std::chrono::milliseconds max_wait) {
  if (shuttingDown_.exchange(true)) co_return;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  auto began = Clock::now();
  auto end = began + max_wait;
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (conns_.load() > 0 && Clock::now() < end) {
    closeIdle(began);
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(tuple_awaitable);
  }
  if (conns_.load() == 0) co_return;
  // What is left (a caller still sending, a handler still waiting) is cut
  // now, so each connection ends while everything its handler uses exists.
  cutAll();
  auto cut_end = Clock::now() + kCutWait;
  while (conns_.load() > 0 && Clock::now() < cut_end) {
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(tuple_awaitable);
  }
}

// Every connection's deadline passes now; the sweep cancels its I/O, and a
// handler serving it sees the caller gone.
void Server::cutAll() {
  for (auto& l : loops_) {
    asio::post(*l->ioc, [loop = l.get()] {
      auto now = Clock::now();
      for (Conn* c : loop->conns) c->armAt(now);
    });
  }
}

}  // namespace vorn::net
