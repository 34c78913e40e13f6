// A caller's connection as the server keeps it, and the loop that owns it
// with the sweep of its deadlines.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>

#include "net/internal/parse_io.h"
#include "net/server/server.h"

namespace vorn::net {

// Time-outs are coarse: a per-loop sweep cancels the I/O of a connection
// whose deadline has passed, instead of a timer armed around every read and
// write.
using Clock = std::chrono::steady_clock;
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// A head holding less than this is never cut for the head budget, and a
// buffer larger than it is given back between requests.
constexpr size_t kHeadCutFloor = 64 * 1024;

struct Server::Conn : std::enable_shared_from_this<Server::Conn> {
  Conn(asio::ip::tcp::socket s, Loop* l) : sock(std::move(s)), loop(l) {}
  asio::ip::tcp::socket sock;
  Loop* loop;
  boost::beast::flat_buffer buf;
  Clock::time_point deadline = Clock::time_point::max();
  bool timedOut = false;
  bool idle = true;
  bool fresh = true;  // no request read yet
  ReadyReader rd;  // every read of the caller's socket goes through it
  std::string head;     // the reply head being sent; its room is kept between requests
  std::string pending;  // a reply's body held back until its head goes
  // The request being served; kept between requests so its texts keep
  // their room.
  Request req;
  size_t headCharge = 0;  // buffer charged to the head budget while its head is read
  bool headCut = false;   // cut to keep the head budget: answered 431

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

  // Between requests with no byte of the next one received: a graceful stop
  // may close it without cutting a request short.
  bool quiet() {
    boost::system::error_code ec;
    return idle && (sock.available(ec) == 0 || ec);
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

}  // namespace vorn::net
