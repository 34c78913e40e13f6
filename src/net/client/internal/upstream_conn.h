// One connection to an upstream, plain or TLS, and how the client opens one.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/client/client.h"
#include "net/client/internal/origin.h"
#include "net/internal/parse_io.h"

namespace vorn::net {

struct OpenSlot;

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr size_t kIOChunk = 64 * 1024;

inline const void* loopOf(const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); }

inline std::string errorText(const error_code& ec) {
  if (ec == http::error::partial_message || ec == asio::error::eof || ec == http::error::end_of_stream)
    return "unexpected EOF";
  return ec.message();
}

// One upstream connection, used by one exchange at a time.
struct Conn {
  // The parser reads as much as the buffer has room for: a small buffer
  // would mean one system call per few hundred bytes of a large body.
  Conn(tcp::socket s, std::string k, const void* l) : key(std::move(k)), loop(l), plain(std::move(s)) {
    buf.reserve(kIOChunk);
  }
  std::string key;
  const void* loop;
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buf;
  ReadyReader rd;  // reads of a plain connection
  std::string head;  // the request head being sent
  Clock::time_point idleSince;
  std::shared_ptr<OpenSlot> slot;  // freed when the connection goes

  tcp::socket& sock() { return tls ? tls->next_layer() : *plain; }
  void close() {
    error_code ec;
    sock().close(ec);
  }
  template <class F>
  auto io(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }
  template <class Parser>
  awaitable<error_code> parseSome(Parser& p) {
    if (tls) return net::parseSome(*tls, buf, p);
    return net::parseSome(rd, buf, p);
  }
  // An idle connection must have nothing to read: data or end-of-file means
  // the upstream closed it (or broke the protocol).
  bool idleAndOpen() {
    if (!sock().is_open()) return false;
    char b;
    ssize_t r = ::recv(sock().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

struct Exchange;

// A new connection to o on the calling loop, TLS handshake done; x's stop
// (time-out or the caller gone) ends the attempt. The connection holds
// slot, its place among the origin's open ones.
awaitable<Result<std::shared_ptr<Conn>>> dial(Client::Pool& pool, Exchange& x, const Origin& o,
                                             std::shared_ptr<OpenSlot> slot);

}  // namespace vorn::net
