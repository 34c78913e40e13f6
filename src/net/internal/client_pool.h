// The keep-alive pool: idle upstream connections per loop and origin, the
// idle limits counted across loops, and the reaper of expired ones.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/client.h"
#include "net/internal/upstream_conn.h"

namespace vorn::net {

struct Client::Pool : std::enable_shared_from_this<Client::Pool> {
  explicit Pool(const ClientLimits& l);

  struct Queue {
    std::deque<std::shared_ptr<Conn>> conns;  // newest at the back
    std::atomic<size_t>* hostIdle = nullptr;  // idle to this origin, all loops
  };
  // The idle connections of one event loop. Only that loop touches them, so
  // the loops share no lock when they take or return a connection; the
  // limits are counted across loops.
  struct Loop {
    explicit Loop(asio::any_io_executor ex) : reaper(std::move(ex)) {}
    std::unordered_map<std::string, Queue> queues;
    asio::steady_timer reaper;
    bool reaperArmed = false;  // false only while the loop has nothing idle
  };

  ClientLimits limits;
  ssl::context tlsCtx;
  std::mutex mu;  // the two maps: only looked up when a loop or origin is new
  std::unordered_map<const void*, std::unique_ptr<Loop>> loops;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<size_t>>> hostIdle;
  std::atomic<size_t> idleTotal{0};
  std::atomic<uint64_t> opened{0};
  std::atomic<uint64_t> reused{0};
  static inline std::atomic<uint64_t> nextId{1};
  const uint64_t id = nextId.fetch_add(1, std::memory_order_relaxed);

  bool expired(const Conn& c, Clock::time_point now) const { return now - c.idleSince >= limits.idleTimeout; }

  // probe: check that the upstream has not closed the connection, needed
  // when a failed send could not be repeated safely. A connection idle for a
  // while is always checked: the upstream may have answered it (a 408) before
  // closing, and that reply must not pass for the next request's.
  std::shared_ptr<Conn> take(const asio::any_io_executor& ex, const std::string& key, bool probe);
  // On the connection's loop.
  void put(std::shared_ptr<Conn> c);
  // When no loop runs any more.
  void closeAll();

 private:
  // The current thread remembers the loops it found (pool ids are never
  // reused, so a dead pool's entry never matches).
  Loop& loopFor(const void* loop, const asio::any_io_executor& ex);
  Queue& queue(Loop& l, const std::string& key);
  static bool reserve(std::atomic<size_t>& n, size_t max);
  // Leaves its place in idleTotal to the caller.
  bool evictOldest(Loop& l);
  void armReaper(Loop& l, Clock::time_point first);
  void reap(Loop& l);
};

}  // namespace vorn::net
