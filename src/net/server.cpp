#include "net/server.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <unordered_set>

#include "base/text.h"
#include "net/head_parser.h"
#include "net/send_now.h"
#include "net/parse_io.h"

namespace vorn::net {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// "Tue, 15 Dec 2026 04:30:26 GMT", cached per thread per second.
const std::string& httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

std::string peerText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

}  // namespace

struct Server::Impl {
  tcp::acceptor acceptor;
  explicit Impl(asio::io_context& ioc) : acceptor(ioc) {}
};

// Time-outs are coarse: a per-loop sweep cancels the I/O of a connection
// whose deadline has passed, instead of a timer armed around every read and
// write.
using Clock = std::chrono::steady_clock;
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// Lingering close: how long request bytes still arriving after the reply
// are read and dropped in all, and the longest pause between them.
constexpr auto kLingerTime = std::chrono::seconds(30);
constexpr auto kLingerTimeout = std::chrono::seconds(5);

struct Server::Conn : std::enable_shared_from_this<Server::Conn> {
  Conn(tcp::socket s, Loop* l) : sock(std::move(s)), loop(l) {}
  tcp::socket sock;
  Loop* loop;
  beast::flat_buffer buf;
  Clock::time_point deadline = Clock::time_point::max();
  bool timedOut = false;
  bool idle = true;
  ReadyReader rd;  // every read of the caller's socket goes through it
  std::string head;     // the reply head being sent; its room is kept between requests
  std::string pending;  // a reply's body held back until its head goes

  // Once the request body is in, the caller's socket is watched while the
  // request is served: an end or error there means the caller hung up, and
  // early bytes are kept in buf as the start of the next request.
  bool watching = false;
  std::shared_ptr<bool> goneFlag;
  std::shared_ptr<asio::cancellation_signal> goneSig;

  void watch(const Request& r) {
    watching = true;
    goneFlag = r.goneFlag;
    goneSig = r.gone;
    // Only when the loop reported something since the last read; otherwise
    // the wait already queued tells.
    if (rd.mayHaveData()) watchStep();
  }
  void watchStep() {
    if (!watching || buf.size() > 0) return;
    size_t n = 0;
    auto ec = rd.readNow(buf, 4096, &n);
    if (!ec || ec == asio::error::would_block) return;
    watching = false;
    if (!*goneFlag) {
      *goneFlag = true;
      goneSig->emit(asio::cancellation_type::terminal);
    }
  }

  void armAfter(Clock::duration d) { armAt(Clock::now() + d); }
  void armAt(Clock::time_point t) {
    deadline = t;
    timedOut = false;
  }
  void disarm() {
    deadline = Clock::time_point::max();
    timedOut = false;
  }
};

struct Server::Loop {
  explicit Loop(asio::io_context& c) : ioc(&c), sweep(c) {}
  asio::io_context* ioc;
  std::unordered_set<Conn*> conns;  // touched only on this loop's thread
  asio::steady_timer sweep;
  bool sweeping = false;

  void add(Conn* c) {
    conns.insert(c);
    if (!sweeping) armSweep();
  }
  void armSweep() {
    sweeping = true;
    sweep.expires_after(kSweepEvery);
    sweep.async_wait([this](boost::system::error_code ec) {
      sweeping = false;
      if (ec) return;
      auto now = Clock::now();
      for (Conn* c : conns) {
        if (!c->timedOut && c->deadline <= now) {
          c->timedOut = true;
          boost::system::error_code ignore;
          c->sock.cancel(ignore);
        }
      }
      if (!conns.empty()) armSweep();
    });
  }
};

// Request body read straight from the parser, so a relay can stream it.
class ParserBody final : public BodySource {
 public:
  ParserBody(Server::Conn& c, beast::flat_buffer& b, HeadParser<true>& p, bool expect100,
             std::function<void()> on_done)
      : c_(c), b_(b), p_(p), expect100_(expect100), onDone_(std::move(on_done)) {}

  awaitable<Result<size_t>> readSome(char* buf, size_t cap) override {
    if (p_.is_done() || cap == 0) co_return size_t{0};
    if (expect100_) {
      expect100_ = false;
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      c_.armAfter(std::chrono::seconds(120));
      auto [ec, n] = co_await asio::async_write(c_.sock, asio::buffer(k100), tuple_awaitable);
      if (ec) co_return Error(ec.message());
    }
    while (true) {
      p_.bodyData = buf;
      p_.bodySize = cap;
      c_.disarm();
      auto ec = co_await parseSome(c_.rd, b_, p_);
      size_t got = cap - p_.bodySize;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return Error(ec == http::error::partial_message ? std::string("unexpected EOF") : ec.message());
      if (p_.is_done() && onDone_) {
        auto f = std::move(onDone_);
        onDone_ = nullptr;
        f();
      }
      if (got > 0 || p_.is_done()) co_return got;
    }
  }

 private:
  Server::Conn& c_;
  beast::flat_buffer& b_;
  HeadParser<true>& p_;
  bool expect100_;
  std::function<void()> onDone_;
};

// The live connection's writer.
class LiveWriter final : public ResponseWriter {
 public:
  LiveWriter(Server::Conn& c, Clock::time_point deadline, bool head_request, unsigned version, size_t buffer_cap)
      : c_(c), deadline_(deadline), headRequest_(head_request), version_(version), bufferCap_(buffer_cap),
        pending_(c.pending) {
    if (pending_.capacity() > 65536) std::string().swap(pending_);  // a rare large body is not kept
    pending_.clear();
  }

  Headers& header() override { return h_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  int status() const override { return status_; }

  // A body that stays held back needs no coroutine.
  std::optional<bool> tryWrite(std::string_view data) override {
    if (failed_) return false;
    if (headSent_ || pending_.size() + data.size() >= bufferCap_ || h_.has("Content-Length")) return std::nullopt;
    if (status_ == 0) status_ = 200;
    pending_.append(data);
    return true;
  }

  awaitable<bool> write(std::string_view data) override {
    if (auto held = tryWrite(data)) co_return *held;
    if (status_ == 0) status_ = 200;
    if (data.empty()) co_return true;
    if (!headSent_) {
      pending_.append(data);
      co_return co_await startStream();
    }
    co_return co_await sendBody(data);
  }

  awaitable<bool> flush() override {
    if (failed_) co_return false;
    if (!headSent_) {
      if (status_ == 0) status_ = 200;
      co_return co_await startStream();
    }
    co_return true;
  }

  // finish's result when the reply could be completed without waiting (a
  // whole small reply usually is); none: call finish.
  std::optional<bool> tryFinish() {
    if (failed_) return false;
    if (cut_) return std::nullopt;
    if (status_ == 0) status_ = 200;
    if (headSent_) return std::nullopt;
    bool frame = !h_.has("Content-Length") && bodyAllowed(status_) && status_ != 304;
    const std::string& head = makeHead(frame ? static_cast<int64_t>(pending_.size()) : -1);
    headSent_ = true;
    std::string_view body;
    if (!headRequest_ && bodyAllowed(status_)) body = pending_;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
    size_t sent = sendAtOnce(bufs);
    if (failed_) return false;
    if (sent < asio::buffer_size(bufs)) {
      rest_ = bufs;
      restSent_ = sent;
      return std::nullopt;
    }
    return !closeAfter_;
  }

  // Completes the reply. False when the connection must close.
  awaitable<bool> finish() {
    if (auto done = tryFinish()) co_return *done;
    if (cut_) {
      // What came before the failure still goes out, with its status; the
      // body is framed so the cut shows (no last chunk), and the connection
      // closes.
      if (!headSent_) {
        if (status_ == 0) status_ = 200;
        co_await startStream();
      }
      co_return false;
    }
    if (rest_) {  // what tryFinish could not send at once
      if (!co_await sendRest(*rest_, restSent_)) co_return false;
      co_return !closeAfter_;
    }
    if (chunked_) {
      if (!co_await send("0\r\n\r\n", {})) co_return false;
    }
    if (declared_ >= 0 && written_ != declared_ && !headRequest_) co_return false;
    co_return !closeAfter_ && !closeDelimited_;
  }

  void abort() override {
    cut_ = true;
    closeAfter_ = true;
  }

  void setClose() { closeAfter_ = true; }
  bool closeAfter() const { return closeAfter_; }

 private:
  // length >= 0: a Content-Length the writer adds itself.
  // Written into the connection's head buffer, which outlives the send.
  const std::string& makeHead(int64_t length = -1) {
    std::string& out = c_.head;
    if (out.capacity() > 16384) std::string().swap(out);  // a rare huge head is not kept
    out.clear();
    out.reserve(256);
    out += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    if (status_ >= 100 && status_ <= 999) {
      const char code[4] = {static_cast<char>('0' + status_ / 100), static_cast<char>('0' + status_ / 10 % 10),
                            static_cast<char>('0' + status_ % 10), ' '};
      out.append(code, 4);
    } else {
      out += std::to_string(status_);
      out.push_back(' ');
    }
    auto txt = statusText(status_);
    out += txt.empty() ? std::string_view("status code " + std::to_string(status_)) : txt;
    out += "\r\n";
    bool has_date = false;
    bool has_nosniff = false;
    for (auto& [k, v] : h_) {
      if (k.size() == 4 && iequals(k, "Date")) has_date = true;
      if (k.size() == 22 && iequals(k, "X-Content-Type-Options")) has_nosniff = true;
      if (k.size() == 10 && iequals(k, "Connection") && iequals(v, "close")) closeAfter_ = true;
    }
    if (!has_date) appendField(out, "Date", httpDate());
    // On every reply, relayed ones too: no browser guesses a type the reply
    // did not name. Added here, so relays keep their copy of upstream fields.
    if (!has_nosniff) out += "X-Content-Type-Options: nosniff\r\n";
    for (auto& [k, v] : h_) {
      if (iequals(k, "Connection") || iequals(k, "Transfer-Encoding")) continue;
      appendField(out, k, v);
    }
    if (length >= 0) appendField(out, "Content-Length", std::to_string(length));
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (closeAfter_ || closeDelimited_) {
      out += "Connection: close\r\n";
    } else if (version_ == 10) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  awaitable<bool> startStream() {
    headSent_ = true;
    bool has_body = bodyAllowed(status_) && !headRequest_;
    if (auto cl = h_.find("Content-Length")) {
      declared_ = std::strtoll(cl->c_str(), nullptr, 10);
    } else if (bodyAllowed(status_)) {
      if (version_ >= 11) {
        chunked_ = true;
      } else {
        closeDelimited_ = true;
      }
    }
    const std::string& head = makeHead();
    // Later writes go straight out, so the buffered bytes stay as they are
    // until sent.
    std::string_view body = pending_;
    if (!has_body) co_return co_await send(head, {});
    if (!co_await send(head, {})) co_return false;
    co_return body.empty() ? true : co_await sendBody(body);
  }

  awaitable<bool> sendBody(std::string_view data) {
    if (headRequest_ || !bodyAllowed(status_)) co_return true;
    if (declared_ >= 0) {
      int64_t room = declared_ - written_;
      if (static_cast<int64_t>(data.size()) > room) {
        data = data.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
        failed_ = true;
        closeAfter_ = true;
      }
      written_ += static_cast<int64_t>(data.size());
      if (!data.empty() && !co_await send({}, data)) co_return false;
      co_return !failed_;
    }
    if (chunked_) {
      char size_line[32];
      int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line, static_cast<size_t>(n)), asio::buffer(data),
                                             asio::buffer("\r\n", 2)};
      co_return co_await sendBuffers(bufs);
    }
    co_return co_await send({}, data);
  }

  awaitable<bool> send(std::string_view a, std::string_view b) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a), asio::buffer(b)};
    co_return co_await sendBuffers(bufs);
  }

  template <class Buffers>
  awaitable<bool> sendBuffers(const Buffers& bufs) {
    size_t sent = sendAtOnce(bufs);
    if (failed_) co_return false;
    co_return sent == asio::buffer_size(bufs) || co_await sendRest(bufs, sent);
  }

  // What the socket takes now, without waiting (a write's usual case: all
  // of it). Sets failed_ on an error or past the deadline.
  template <class Buffers>
  size_t sendAtOnce(const Buffers& bufs) {
    if (Clock::now() >= deadline_) {
      failed_ = true;
      return 0;
    }
    boost::system::error_code ec;
    size_t sent = sendNow(c_.sock, bufs, ec);
    if (ec && ec != asio::error::would_block) failed_ = true;
    return sent;
  }

  template <class Buffers>
  awaitable<bool> sendRest(const Buffers& bufs, size_t sent) {
    c_.armAt(deadline_);
    if (auto ec = co_await writeRest(c_.sock, bufs, sent)) {
      failed_ = true;
      co_return false;
    }
    co_return true;
  }

  Server::Conn& c_;
  Clock::time_point deadline_;
  bool headRequest_;
  unsigned version_;
  size_t bufferCap_;
  Headers h_;
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  bool closeAfter_ = false;
  bool failed_ = false;
  bool cut_ = false;  // abort: the body ends short
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::optional<std::array<asio::const_buffer, 2>> rest_;  // head and body, partly sent
  size_t restSent_ = 0;
  std::string& pending_;  // the body held back so far, in the connection's buffer
};

void takeRequestHead(detail::HeadParserCore& parser, Request& req, std::string_view remote) {
  req.method = std::move(parser.method);
  std::string target = std::move(parser.target);
  if (text::hasPrefix(target, "http://") || text::hasPrefix(target, "https://")) {
    size_t p = target.find('/', target.find("://") + 3);
    target = p == std::string::npos ? "/" : target.substr(p);
  }
  size_t q = target.find('?');
  req.rawPath = target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  req.uri = std::move(target);
  auto dec = text::unescape(req.rawPath, false);
  req.path = dec ? std::move(*dec) : req.rawPath;
  req.header = std::move(parser.fields);
  req.host = req.header.get("Host");
  req.remoteAddr = remote;
  if (auto cl = parser.content_length()) {
    req.contentLength = static_cast<int64_t>(*cl);
  } else {
    req.contentLength = parser.chunked() ? -1 : 0;
  }
}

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

awaitable<Status> Server::serve() {
  auto& acc = impl_->acceptor;
  size_t turn = 0;
  while (!shuttingDown_) {
    Loop* loop = loops_[turn++ % loops_.size()].get();
    auto [ec, sock] = co_await acc.async_accept(*loop->ioc, tuple_awaitable);
    if (shuttingDown_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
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

awaitable<void> Server::session(std::shared_ptr<Conn> c) {
  auto& sock = c->sock;
  Loop& loop = *c->loop;
  loop.add(c.get());
  auto& buf = c->buf;
  c->rd.bind(sock, c);
  c->rd.onUnclaimed = [conn = c.get()] { conn->watchStep(); };
  std::string remote;
  {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    remote = ec ? std::string("unknown") : peerText(ep);
  }
  bool first = true;
  bool linger = false;  // a reply went out and the caller may still be sending
  while (true) {
    c->watching = false;
    if (buf.size() == 0) {  // else the watch of the last request brought the start of this one
      c->idle = true;
      if (shuttingDown_) break;
      c->armAfter(first ? limits_.readHeaderTimeout : limits_.idleTimeout);
      if (co_await c->rd.readSome(buf, 4096)) break;
    }
    c->idle = false;
    bool fresh = first;
    first = false;

    HeadParser<true> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
    parser.body_limit(boost::none);
    // A new connection's first head is due within the limit from the
    // accept; a later one from its first byte.
    if (!fresh) c->armAfter(limits_.readHeaderTimeout);
    // The head is usually in the buffer already: parsed without a read.
    auto ec = detail::feed(buf, parser);
    if (ec == http::error::need_more || (!ec && !parser.is_header_done())) ec = co_await parseHeader(c->rd, buf, parser);
    if (ec) {
      std::string_view reply;
      if (ec == http::error::header_limit) {
        reply = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Connection: close\r\n\r\n431 Request Header Fields Too Large";
      } else if (!c->timedOut && ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != http::error::partial_message && ec != asio::error::operation_aborted) {
        reply = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Connection: close\r\n\r\n400 Bad Request";
      }
      if (!reply.empty()) {
        c->armAfter(std::chrono::seconds(5));
        auto [wec, n] = co_await asio::async_write(sock, asio::buffer(reply), tuple_awaitable);
        linger = !wec;
      }
      break;
    }
    auto deadline = Clock::now() + limits_.writeTimeout;
    // The head is in: from here the handler's whole run is bounded by the
    // write deadline, not by the time allowed for sending a head.
    c->armAt(deadline);
    Request req;
    takeRequestHead(parser, req, remote);
    unsigned version = parser.version;
    bool keep_alive = parser.keep_alive();

    // Once the body is in, the watch tells when the caller goes away.
    req.watchGone();
    auto arm_watch = [&c, &req]() { c->watch(req); };
    bool expect100 = iequals(req.header.get("Expect"), "100-continue") && version >= 11;
    ParserBody body(*c, buf, parser, expect100, [&] {
      if (buf.size() == 0) arm_watch();
    });
    if (!parser.is_done()) {
      req.body = &body;
    } else if (buf.size() == 0) {
      arm_watch();
    }

    LiveWriter w(*c, deadline, req.method == "HEAD", version, limits_.responseBuffer);
    if (!keep_alive || shuttingDown_) w.setClose();
    auto started = observer_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    try {
      co_await handler_(req, w);
    } catch (const std::exception&) {
      // A handler must not throw; if one does, the connection is not reusable.
      w.setClose();
    }
    if (observer_) observer_(req, w.status() == 0 ? 200 : w.status(), std::chrono::steady_clock::now() - started);
    if (shuttingDown_) w.setClose();
    std::optional<bool> finished = w.tryFinish();
    if (!finished) finished = co_await w.finish();
    bool reusable = *finished;
    if (*req.goneFlag) break;
    if (!reusable) {
      linger = true;
      break;
    }
    if (!parser.is_done()) {
      // Drain what the handler left unread, within a bound.
      size_t drained = 0;
      char scratch[8192];
      while (!parser.is_done() && drained <= limits_.maxDrainBytes) {
        parser.bodyData = scratch;
        parser.bodySize = sizeof scratch;
        c->armAfter(limits_.readHeaderTimeout);
        auto e2 = co_await parseSome(c->rd, buf, parser);
        if (e2 && e2 != http::error::need_buffer) break;
        drained += sizeof scratch - parser.bodySize;
      }
      if (!parser.is_done()) {
        linger = true;
        break;
      }
    }
  }
  if (linger) co_await lingeringClose(*c);
  loop.conns.erase(c.get());
  boost::system::error_code ignore;
  sock.shutdown(tcp::socket::shutdown_send, ignore);
  sock.close(ignore);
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
    if (co_await c.rd.readSome(c.buf, 64 * 1024)) break;
  }
}

void Server::closeIdle() {
  for (auto& l : loops_) {
    asio::post(*l->ioc, [loop = l.get()] {
      for (Conn* c : loop->conns) {
        if (c->idle) {
          boost::system::error_code ignore;
          c->sock.cancel(ignore);
        }
      }
    });
  }
}

awaitable<void> Server::shutdown(std::chrono::milliseconds max_wait) {
  if (shuttingDown_.exchange(true)) co_return;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  auto end = Clock::now() + max_wait;
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (conns_.load() > 0 && Clock::now() < end) {
    closeIdle();
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(tuple_awaitable);
  }
}

}  // namespace vorn::net
