#include "net/server.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>

#include "base/text.h"

namespace vorn::net {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// "Tue, 15 Dec 2026 04:30:26 GMT", cached per thread per second.
const std::string& http_date() {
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

std::string peer_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool body_allowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

}  // namespace

struct Server::Impl {
  tcp::acceptor acceptor;
  explicit Impl(asio::io_context& ioc) : acceptor(ioc) {}
};

struct Server::Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool idle = true;  // touched only on the connection's strand
};

// Request body read straight from the parser, so a relay can stream it.
class ParserBody final : public BodySource {
 public:
  ParserBody(beast::tcp_stream& s, beast::flat_buffer& b, http::request_parser<http::buffer_body>& p, bool expect100,
             std::function<void()> on_done)
      : s_(s), b_(b), p_(p), expect100_(expect100), on_done_(std::move(on_done)) {}

  awaitable<Result<size_t>> read_some(char* buf, size_t cap) override {
    if (p_.is_done() || cap == 0) co_return size_t{0};
    if (expect100_) {
      expect100_ = false;
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      s_.expires_after(std::chrono::seconds(120));
      auto [ec, n] = co_await asio::async_write(s_, asio::buffer(k100), tuple_awaitable);
      if (ec) co_return Error(ec.message());
    }
    while (true) {
      p_.get().body().data = buf;
      p_.get().body().size = cap;
      s_.expires_never();
      auto [ec, n] = co_await http::async_read_some(s_, b_, p_, tuple_awaitable);
      size_t got = cap - p_.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return Error(ec == http::error::partial_message ? std::string("unexpected EOF") : ec.message());
      if (p_.is_done() && on_done_) {
        auto f = std::move(on_done_);
        on_done_ = nullptr;
        f();
      }
      if (got > 0 || p_.is_done()) co_return got;
    }
  }

 private:
  beast::tcp_stream& s_;
  beast::flat_buffer& b_;
  http::request_parser<http::buffer_body>& p_;
  bool expect100_;
  std::function<void()> on_done_;
};

// The live connection's writer.
class LiveWriter final : public ResponseWriter {
 public:
  LiveWriter(beast::tcp_stream& s, std::chrono::steady_clock::time_point deadline, bool head_request,
             unsigned version, size_t buffer_cap)
      : s_(s), deadline_(deadline), head_request_(head_request), version_(version), buffer_cap_(buffer_cap) {}

  Headers& header() override { return h_; }
  void write_header(int status) override {
    if (status_ == 0) status_ = status;
  }
  int status() const override { return status_; }

  awaitable<bool> write(std::string_view data) override {
    if (failed_) co_return false;
    if (status_ == 0) status_ = 200;
    if (data.empty()) co_return true;
    if (!head_sent_) {
      pending_.append(data);
      if (pending_.size() < buffer_cap_ && !h_.has("Content-Length")) co_return true;
      co_return co_await start_stream();
    }
    co_return co_await send_body(data);
  }

  awaitable<bool> flush() override {
    if (failed_) co_return false;
    if (!head_sent_) {
      if (status_ == 0) status_ = 200;
      co_return co_await start_stream();
    }
    co_return true;
  }

  // Completes the reply. False when the connection must close.
  awaitable<bool> finish() {
    if (failed_) co_return false;
    if (status_ == 0) status_ = 200;
    if (!head_sent_) {
      if (!h_.has("Content-Length") && body_allowed(status_) && !(status_ == 304)) {
        h_.set("Content-Length", std::to_string(pending_.size()));
      }
      std::string head = make_head();
      head_sent_ = true;
      std::string body;
      if (!head_request_ && body_allowed(status_)) body.swap(pending_);
      if (!co_await send(head, body)) co_return false;
      co_return !close_after_;
    }
    if (chunked_) {
      if (!co_await send("0\r\n\r\n", {})) co_return false;
    }
    if (declared_ >= 0 && written_ != declared_ && !head_request_) co_return false;
    co_return !close_after_ && !close_delimited_;
  }

  void abort() override {
    failed_ = true;
    close_after_ = true;
  }

  void set_close() { close_after_ = true; }
  bool close_after() const { return close_after_; }

 private:
  std::string make_head() {
    std::string out;
    out.reserve(256);
    out += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status_);
    out.push_back(' ');
    auto txt = status_text(status_);
    out += txt.empty() ? std::string_view("status code " + std::to_string(status_)) : txt;
    out += "\r\n";
    if (!h_.has("Date")) {
      out += "Date: ";
      out += http_date();
      out += "\r\n";
    }
    if (iequals(h_.get("Connection"), "close")) close_after_ = true;
    for (auto& [k, v] : h_) {
      if (iequals(k, "Connection") || iequals(k, "Transfer-Encoding")) continue;
      out += k;
      out += ": ";
      for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
      out += "\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (close_after_ || close_delimited_) {
      out += "Connection: close\r\n";
    } else if (version_ == 10) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  awaitable<bool> start_stream() {
    head_sent_ = true;
    bool has_body = body_allowed(status_) && !head_request_;
    if (auto cl = h_.find("Content-Length")) {
      declared_ = std::strtoll(cl->c_str(), nullptr, 10);
    } else if (body_allowed(status_)) {
      if (version_ >= 11) {
        chunked_ = true;
      } else {
        close_delimited_ = true;
      }
    }
    std::string head = make_head();
    std::string body;
    body.swap(pending_);
    if (!has_body) co_return co_await send(head, {});
    if (!co_await send(head, {})) co_return false;
    co_return body.empty() ? true : co_await send_body(body);
  }

  awaitable<bool> send_body(std::string_view data) {
    if (head_request_ || !body_allowed(status_)) co_return true;
    if (declared_ >= 0) {
      int64_t room = declared_ - written_;
      if (static_cast<int64_t>(data.size()) > room) {
        data = data.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
        failed_ = true;
        close_after_ = true;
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
      co_return co_await send_buffers(bufs);
    }
    co_return co_await send({}, data);
  }

  awaitable<bool> send(std::string_view a, std::string_view b) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a), asio::buffer(b)};
    co_return co_await send_buffers(bufs);
  }

  template <class Buffers>
  awaitable<bool> send_buffers(const Buffers& bufs) {
    s_.expires_at(deadline_);
    auto [ec, n] = co_await asio::async_write(s_, bufs, tuple_awaitable);
    if (ec) {
      failed_ = true;
      co_return false;
    }
    co_return true;
  }

  beast::tcp_stream& s_;
  std::chrono::steady_clock::time_point deadline_;
  bool head_request_;
  unsigned version_;
  size_t buffer_cap_;
  Headers h_;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_delimited_ = false;
  bool close_after_ = false;
  bool failed_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pending_;
};

Server::Server(asio::io_context& ioc, uint16_t port, Handler handler, ServerLimits limits)
    : ioc_(ioc), port_(port), handler_(std::move(handler)), limits_(limits), impl_(std::make_unique<Impl>(ioc)) {}

Server::~Server() = default;

Status Server::listen() {
  auto& acc = impl_->acceptor;
  boost::system::error_code ec;
  auto fail = [&](std::string_view step) {
    return Error(fmt::format("listen tcp :{}: {}: {}", port_, step, ec.message()));
  };
  tcp::endpoint ep(tcp::v6(), port_);
  acc.open(ep.protocol(), ec);
  if (ec) {  // no IPv6 on this machine: all IPv4 interfaces
    ep = tcp::endpoint(tcp::v4(), port_);
    acc.open(ep.protocol(), ec);
    if (ec) return fail("socket");
  } else {
    acc.set_option(asio::ip::v6_only(false), ec);
  }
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
  return Status::Ok();
}

awaitable<Status> Server::serve() {
  auto& acc = impl_->acceptor;
  while (!shutting_down_) {
    auto [ec, sock] = co_await acc.async_accept(asio::make_strand(ioc_), tuple_awaitable);
    if (shutting_down_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Too many open files and the like: back off briefly, keep serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        asio::steady_timer t(ioc_, std::chrono::milliseconds(5));
        co_await t.async_wait(tuple_awaitable);
        continue;
      }
      co_return Error("accept tcp: " + ec.message());
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Conn>(std::move(sock));
    {
      std::lock_guard lk(mu_);
      live_.insert(c);
    }
    ++conns_;
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, session(c), [this, c](std::exception_ptr) {
      {
        std::lock_guard lk(mu_);
        live_.erase(c);
      }
      --conns_;
    });
  }
  co_return Status::Ok();
}

awaitable<void> Server::session(std::shared_ptr<Conn> c) {
  auto& stream = c->stream;
  beast::flat_buffer buf;
  std::string remote;
  {
    boost::system::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    remote = ec ? std::string("unknown") : peer_text(ep);
  }
  bool first = true;
  while (true) {
    if (buf.size() == 0) {
      c->idle = true;
      if (shutting_down_) break;
      stream.expires_after(first ? limits_.read_header_timeout : limits_.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), tuple_awaitable);
      if (ec) break;
      buf.commit(n);
    }
    c->idle = false;
    first = false;

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    parser.body_limit(boost::none);
    stream.expires_after(limits_.read_header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, tuple_awaitable);
    if (ec) {
      std::string_view reply;
      if (ec == http::error::header_limit) {
        reply = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Connection: close\r\n\r\n431 Request Header Fields Too Large";
      } else if (ec != beast::error::timeout && ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != http::error::partial_message && ec != asio::error::operation_aborted) {
        reply = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Connection: close\r\n\r\n400 Bad Request";
      }
      if (!reply.empty()) {
        stream.expires_after(std::chrono::seconds(5));
        co_await asio::async_write(stream, asio::buffer(reply), tuple_awaitable);
      }
      break;
    }
    auto deadline = std::chrono::steady_clock::now() + limits_.write_timeout;
    auto& msg = parser.get();

    Request req;
    req.method = std::string(msg.method_string());
    std::string target(msg.target());
    if (text::has_prefix(target, "http://") || text::has_prefix(target, "https://")) {
      size_t p = target.find('/', target.find("://") + 3);
      target = p == std::string::npos ? "/" : target.substr(p);
    }
    req.uri = target;
    size_t q = target.find('?');
    req.raw_path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    auto dec = text::unescape(req.raw_path, false);
    req.path = dec ? *dec : req.raw_path;
    for (auto& f : msg) req.header.add(f.name_string(), std::string(f.value()));
    req.host = req.header.get("Host");
    req.remote_addr = remote;
    if (auto cl = parser.content_length()) {
      req.content_length = static_cast<int64_t>(*cl);
    } else {
      req.content_length = parser.chunked() ? -1 : 0;
    }
    unsigned version = msg.version();
    bool keep_alive = parser.keep_alive();

    // Watch for the client going away once the request body has been read.
    req.gone = std::make_shared<asio::cancellation_signal>();
    auto watch_stop = std::make_shared<asio::cancellation_signal>();
    auto gone_flag = req.gone_flag;
    auto gone_sig = req.gone;
    bool watching = false;
    auto arm_watch = [&stream, watch_stop, gone_flag, gone_sig, &watching]() {
      watching = true;
      stream.socket().async_wait(
          tcp::socket::wait_read,
          asio::bind_cancellation_slot(watch_stop->slot(), [&stream, gone_flag, gone_sig](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted) return;
            char b;
            ssize_t r = ::recv(stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
            if (ec || r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
              *gone_flag = true;
              gone_sig->emit(asio::cancellation_type::terminal);
            }
          }));
    };
    bool expect100 = iequals(req.header.get("Expect"), "100-continue") && version >= 11;
    ParserBody body(stream, buf, parser, expect100, [&] {
      if (buf.size() == 0) arm_watch();
    });
    if (!parser.is_done()) {
      req.body = &body;
    } else if (buf.size() == 0) {
      arm_watch();
    }

    LiveWriter w(stream, deadline, req.method == "HEAD", version, limits_.response_buffer);
    if (!keep_alive || shutting_down_) w.set_close();
    try {
      co_await handler_(req, w);
    } catch (const std::exception&) {
      // A handler must not throw; if one does, the connection is not reusable.
      w.set_close();
    }
    if (watching) watch_stop->emit(asio::cancellation_type::all);
    if (shutting_down_) w.set_close();
    bool reusable = co_await w.finish();
    if (!reusable || *gone_flag) break;
    if (!parser.is_done()) {
      // Drain what the handler left unread, within a bound.
      size_t drained = 0;
      char scratch[8192];
      while (!parser.is_done() && drained <= limits_.max_drain_bytes) {
        parser.get().body().data = scratch;
        parser.get().body().size = sizeof scratch;
        stream.expires_after(limits_.read_header_timeout);
        auto [e2, n2] = co_await http::async_read_some(stream, buf, parser, tuple_awaitable);
        if (e2 && e2 != http::error::need_buffer) break;
        drained += sizeof scratch - parser.get().body().size;
      }
      if (!parser.is_done()) break;
    }
  }
  boost::system::error_code ignore;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignore);
  stream.socket().close(ignore);
}

void Server::close_idle() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    conns.assign(live_.begin(), live_.end());
  }
  for (auto& c : conns) {
    asio::post(c->stream.get_executor(), [c] {
      if (c->idle) {
        boost::system::error_code ignore;
        c->stream.socket().cancel(ignore);
        c->stream.cancel();
      }
    });
  }
}

awaitable<void> Server::shutdown(std::chrono::milliseconds max_wait) {
  if (shutting_down_.exchange(true)) co_return;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  auto end = std::chrono::steady_clock::now() + max_wait;
  asio::steady_timer t(ioc_);
  while (conns_.load() > 0 && std::chrono::steady_clock::now() < end) {
    close_idle();
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(tuple_awaitable);
  }
}

}  // namespace vorn::net
