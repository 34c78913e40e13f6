// What a ClientResponse holds: the exchange, the connection and the reply's
// parser, and where the connection goes once the body is read.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <memory>
#include <optional>
#include <string>

#include "net/client/client.h"
#include "net/client/internal/client_pool.h"
#include "net/client/internal/exchange.h"
#include "net/internal/head_parser.h"

namespace vorn::net {

struct ClientResponse::Impl {
  std::shared_ptr<Client::Pool> pool;
  std::shared_ptr<Exchange> x;
  std::shared_ptr<Conn> conn;
  std::optional<HeadParser<false>> parser;  // in place: one allocation less per call
  std::string method;  // for error texts, with the response's url
  bool done = false;
  bool ownsExchange = true;
  bool noReuse = false;  // the request did not go out whole

  ~Impl() {
    if (conn) conn->close();
    if (x && x->conn == conn) x->conn = nullptr;
    if (ownsExchange && x) x->end();
  }

  // The body is complete: the connection goes back to the pool when the
  // upstream keeps it open and nothing stopped the call.
  void release() {
    done = true;
    if (!conn) return;
    bool reusable = !noReuse && parser->keep_alive() && conn->buf.size() == 0 && x->stop == Exchange::Stop::None &&
                    conn->sock().is_open();
    if (x->conn == conn) x->conn = nullptr;
    auto c = std::move(conn);
    conn = nullptr;
    if (reusable) {
      pool->put(std::move(c));
    } else {
      c->close();
    }
  }

  void abandon() {
    done = true;
    if (conn) conn->close();
    if (x->conn == conn) x->conn = nullptr;
    conn = nullptr;
  }
};

// A response and what it holds in one block.
struct OwnedResponse final : ClientResponse {
  OwnedResponse() : ClientResponse(&impl) {}
  Impl impl;
};

}  // namespace vorn::net
