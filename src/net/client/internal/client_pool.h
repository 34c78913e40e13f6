// The keep-alive pool: idle upstream connections per loop and origin, the
// idle limits counted across loops, and the reaper of expired ones; and the
// limit on open connections per origin, with the line of exchanges waiting
// for one.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/client/client.h"
#include "net/client/internal/upstream_conn.h"

namespace vorn::net {

struct Client::Pool : std::enable_shared_from_this<Client::Pool> {
  explicit Pool(const ClientLimits& l);

  // One origin, counted across loops.
  struct Host {
    std::atomic<size_t> idle{0};
    std::atomic<size_t> open{0};     // connections open or being dialed
    std::atomic<size_t> waiting{0};  // exchanges in line for a connection
  };
  // An exchange in line on its loop. Woken (its timer cancelled) with a
  // connection handed over, a place to dial with, or neither when its
  // exchange stopped.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, Clock::time_point::max()) {}
    asio::steady_timer timer;
    std::shared_ptr<Conn> conn;
    std::shared_ptr<OpenSlot> slot;
  };
  struct Queue {
    std::deque<std::shared_ptr<Conn>> conns;  // newest at the back
    std::deque<Waiter*> waiters;              // first in line at the front
    Host* host = nullptr;
    // Places this loop holds among the origin's open connections (open,
    // being dialed, or handed to a waiter). The queue stays while any is held.
    std::atomic<size_t> mine{0};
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
  std::unordered_map<std::string, std::unique_ptr<Host>> hosts;
  std::atomic<size_t> idleTotal{0};
  std::atomic<uint64_t> opened{0};
  std::atomic<uint64_t> reused{0};
  std::atomic<size_t> waiting{0};
  std::atomic<uint64_t> waitNs{0};
  std::array<std::atomic<uint64_t>, Client::Stats::kWaitBuckets> waitBuckets{};
  std::atomic<bool> closing{false};
  std::atomic<size_t> loopCount{0};
  static inline std::atomic<uint64_t> nextId{1};
  const uint64_t id = nextId.fetch_add(1, std::memory_order_relaxed);

  bool expired(const Conn& c, Clock::time_point now) const { return now - c.idleSince >= limits.idleTimeout; }

  // probe: check that the upstream has not closed the connection, needed
  // when a failed send could not be repeated safely. A connection idle for a
  // while is always checked: the upstream may have answered it (a 408) before
  // closing, and that reply must not pass for the next request's.
  std::shared_ptr<Conn> take(const asio::any_io_executor& ex, const std::string& key, bool probe);
  // A connection or a place to dial one, for an exchange that found none
  // idle: at once while the origin has fewer open than the limit, else after
  // the exchanges in line before it. None when x stopped while waiting.
  struct Lease {
    std::shared_ptr<Conn> conn;      // handed over by an exchange that ended
    std::shared_ptr<OpenSlot> slot;  // else: dial with this place
  };
  awaitable<std::optional<Lease>> acquire(const asio::any_io_executor& ex, const std::string& key, Exchange& x);
  // On the connection's loop. The first exchange in line there takes it.
  void put(std::shared_ptr<Conn> c);
  // A place among an origin's open connections came free (any thread).
  void slotFreed(Host& h, const std::string& key);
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
  std::shared_ptr<OpenSlot> slotOf(Queue& q, const std::string& key);
  // A loop's part of the open connections to one origin. It opens no more;
  // when the loops are not known beforehand and it came to hold more, it
  // gives a returning connection up while another loop has callers in line.
  size_t fairShare() const;
  // Each loop with exchanges in line to key gives the first one a place if
  // one is free.
  void wakeWaiters(const std::string& key);
  void serveWaiter(Loop& l, const std::string& key);
  // Idle connections on other loops hold places an exchange here waits for:
  // each of those loops closes one.
  void shedIdleElsewhere(const Loop& here, const std::string& key);
  void shedIdle(Loop& l, const std::string& key);
  void recordWait(Clock::duration d);
};

// A place among the open connections to one origin, held by the connection
// (or the waiter about to dial it) and freed with its last holder.
struct OpenSlot {
  OpenSlot(std::weak_ptr<Client::Pool> p, Client::Pool::Queue& q, std::string k)
      : pool(std::move(p)), host(q.host), mine(&q.mine), key(std::move(k)) {
    mine->fetch_add(1, std::memory_order_relaxed);
  }
  ~OpenSlot() {
    if (auto p = pool.lock()) {
      mine->fetch_sub(1, std::memory_order_relaxed);
      p->slotFreed(*host, key);
    }
  }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;
  std::weak_ptr<Client::Pool> pool;
  Client::Pool::Host* host;
  std::atomic<size_t>* mine;  // its queue's count; the queue outlives it while the pool lives
  std::string key;
};

}  // namespace vorn::net
