/*
 * Opens one connection to an origin: TCP connect to a known address or after a name lookup, then a
 * TLS handshake if the site wants one. Each await can end after the exchange was told to stop, so
 * `x.stop` is read again after every step and a late success becomes an abort. The resolver and
 * the connection are stored in the exchange while a step is pending, and errors come back as text
 * naming the step that failed.
 */
#include "net/client/internal/upstream_conn.h"

#include <openssl/ssl.h>

#include "net/client/internal/client_pool.h"
#include "net/client/internal/exchange.h"

namespace vorn::net {

namespace {

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

awaitable<Result<std::shared_ptr<Conn>>> dial(Client::Pool& pool, Exchange& x, const Origin& o,
                                             std::shared_ptr<OpenSlot> slot) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Conn>(tcp::socket(ex), o.site->key, loopOf(ex));
  // The connection takes over the slot, so the slot lives as long as the connection object, on
  // failure paths too.
  c->slot = std::move(slot);
  error_code ec2;
  if (o.site->endpoint) {
    // An address needs no lookup, which would be a trip through the
    // resolver's thread and the system's address checks.
    x.conn = c;
    auto [e] = co_await c->sock().async_connect(*o.site->endpoint, tuple_awaitable);
    ec2 = e;
  } else {
    tcp::resolver res(ex);
    x.resolver = &res;
    auto [ec, results] = co_await res.async_resolve(o.site->host, o.site->port, tuple_awaitable);
    // `res` dies with this block, so the exchange must not keep its address.
    x.resolver = nullptr;
    if (!ec && x.stop != Exchange::Stop::None) ec = asio::error::operation_aborted;
    if (ec) co_return Error("dial tcp: lookup " + o.site->host + ": " + x.why(ec));
    x.conn = c;
    auto [e, ep] = co_await asio::async_connect(c->sock(), results, tuple_awaitable);
    ec2 = e;
  }
  if (!ec2 && x.stop != Exchange::Stop::None) ec2 = asio::error::operation_aborted;
  if (ec2) co_return Error("dial tcp " + o.site->hostHeader + ": connect: " + x.why(ec2));
  // Counted once TCP is up, so a failed TLS handshake still counts as opened.
  ++pool.opened;
  error_code ignore;
  c->sock().set_option(tcp::no_delay(true), ignore);
  if (!o.site->tls) {
    c->rd.bind(*c->plain, c);
    co_return c;
  }

  tcp::socket s = std::move(*c->plain);
  c->plain.reset();
  c->tls.emplace(std::move(s), pool.tlsCtx);
  // SNI carries DNS names only, so an address is left out; it must be set before the handshake
  // sends the ClientHello.
  if (!isIpLiteral(o.site->host)) SSL_set_tlsext_host_name(c->tls->native_handle(), o.site->host.c_str());
  c->tls->set_verify_mode(ssl::verify_peer);
  c->tls->set_verify_callback(ssl::host_name_verification(o.site->host));
  auto [ec3] = co_await c->tls->async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (!ec3 && x.stop != Exchange::Stop::None) ec3 = asio::error::operation_aborted;
  if (ec3) {
    c->close();
    co_return Error("tls: handshake with " + o.site->hostHeader + ": " + x.why(ec3));
  }
  co_return c;
}

}  // namespace vorn::net
