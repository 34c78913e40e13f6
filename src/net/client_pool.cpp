/*
 * Keeps idle upstream connections for reuse, in one set of queues per event loop and one queue per
 * key. `put` adds at the back and `take` removes from the back, so the front is the longest idle
 * and is where eviction and the reaper work. The idle counts per key and in total are atomics
 * shared by all loops, while `mu` guards the maps of loops and counters. Every removal has to give
 * its counts back, except an eviction, which passes its place in the total to the newcomer.
 */
#include "net/internal/client_pool.h"

#include <openssl/ssl.h>

#include <array>

namespace vorn::net {

namespace {

// Below this idle time a pooled connection is not probed for a request that
// can be sent again; no upstream closes connections that fast.
constexpr auto kProbeAfterIdle = std::chrono::seconds(1);

}  // namespace

Client::Pool::Pool(const ClientLimits& l) : limits(l), tlsCtx(ssl::context::tls_client) {
  tlsCtx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(tlsCtx.native_handle(), TLS1_2_VERSION);
  error_code ec;
  tlsCtx.set_default_verify_paths(ec);
  if (!limits.extraCaPem.empty()) tlsCtx.add_certificate_authority(asio::buffer(limits.extraCaPem), ec);
  tlsCtx.set_verify_mode(ssl::verify_peer);
}

// A small per-thread cache answers repeat lookups without the mutex; a miss overwrites its four
// entries in turn. Caching the raw pointer works because each `Loop` sits behind a `unique_ptr`,
// so it stays put when the map grows.
Client::Pool::Loop& Client::Pool::loopFor(const void* loop, const asio::any_io_executor& ex) {
  struct Seen {
    uint64_t pool = 0;
    const void* loop = nullptr;
    Loop* found = nullptr;
  };
  thread_local std::array<Seen, 4> seen;
  thread_local unsigned next = 0;
  for (auto& s : seen)
    if (s.pool == id && s.loop == loop) return *s.found;
  std::lock_guard lk(mu);
  auto& l = loops[loop];
  if (!l) l = std::make_unique<Loop>(ex);
  seen[next++ % seen.size()] = {id, loop, l.get()};
  return *l;
}

Client::Pool::Queue& Client::Pool::queue(Loop& l, const std::string& key) {
  Queue& q = l.queues[key];
  // Only a new queue needs the mutex; later calls use the stored pointer. The counter outlives the
  // queue, so one recreated after reaping finds the same count.
  if (!q.hostIdle) {
    std::lock_guard lk(mu);
    auto& n = hostIdle[key];
    if (!n) n = std::make_unique<std::atomic<size_t>>(0);
    q.hostIdle = n.get();
  }
  return q;
}

bool Client::Pool::reserve(std::atomic<size_t>& n, size_t max) {
  size_t v = n.load(std::memory_order_relaxed);
  // A failed exchange reloads `v`, so the limit is tested again before each try: with `max` 2 and
  // two threads racing at 1, one gets the place and the other sees 2 and returns false.
  while (v < max)
    if (n.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) return true;
  return false;
}

std::shared_ptr<Conn> Client::Pool::take(const asio::any_io_executor& ex, const std::string& key, bool probe) {
  Loop& l = loopFor(loopOf(ex), ex);
  auto it = l.queues.find(key);
  if (it == l.queues.end()) return nullptr;
  auto& q = it->second;
  auto now = Clock::now();
  while (!q.conns.empty()) {
    auto c = std::move(q.conns.back());
    q.conns.pop_back();
    // Both counts drop before the checks, so a connection closed below needs no further
    // accounting.
    q.hostIdle->fetch_sub(1, std::memory_order_relaxed);
    idleTotal.fetch_sub(1, std::memory_order_relaxed);
    // The loop reported the connection readable while it sat idle: the
    // upstream closed it or sent something unasked.
    bool check = probe || now - c->idleSince >= kProbeAfterIdle || (c->rd.bound() && c->rd.mayHaveData());
    if (expired(*c, now) || (check && !c->idleAndOpen())) {
      c->close();
      continue;
    }
    ++reused;
    return c;
  }
  // An emptied queue stays: the connection comes back when its call ends.
  // The reaper drops queues left empty.
  return nullptr;
}

void Client::Pool::put(std::shared_ptr<Conn> c) {
  Loop& l = loopFor(c->loop, c->sock().get_executor());
  Queue& q = queue(l, c->key);
  if (limits.maxIdle == 0 || !reserve(*q.hostIdle, limits.maxIdlePerHost)) {
    c->close();
    return;
  }
  // All loops together are full: make room by closing this loop's oldest
  // idle connection, whose place in the count the new one takes.
  if (!reserve(idleTotal, limits.maxIdle) && !evictOldest(l)) {
    // Gives back the host place reserved above, since nothing will be stored.
    q.hostIdle->fetch_sub(1, std::memory_order_relaxed);
    c->close();
    return;
  }
  c->idleSince = Clock::now();
  q.conns.push_back(std::move(c));
  // An armed reaper is due no later than this connection, so only an idle one needs starting.
  if (!l.reaperArmed) armReaper(l, q.conns.back()->idleSince);
}

bool Client::Pool::evictOldest(Loop& l) {
  Queue* oldest = nullptr;
  for (auto& [k, q] : l.queues)
    if (!q.conns.empty() && (!oldest || q.conns.front()->idleSince < oldest->conns.front()->idleSince))
      oldest = &q;
  if (!oldest) return false;
  oldest->conns.front()->close();
  oldest->conns.pop_front();
  // `idleTotal` is deliberately left alone; lowering it here would let the pool exceed `maxIdle`
  // once the caller stores its connection.
  oldest->hostIdle->fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void Client::Pool::armReaper(Loop& l, Clock::time_point first) {
  l.reaperArmed = true;
  l.reaper.expires_at(first + limits.idleTimeout);
  // The weak pointer keeps a pending timer from holding the pool alive. `l` belongs to the pool,
  // so it is touched only after the lock succeeds.
  l.reaper.async_wait([w = weak_from_this(), &l](error_code ec) {
    if (ec) return;
    if (auto p = w.lock()) p->reap(l);
  });
}

void Client::Pool::reap(Loop& l) {
  l.reaperArmed = false;
  auto now = Clock::now();
  Clock::time_point first = Clock::time_point::max();
  for (auto it = l.queues.begin(); it != l.queues.end();) {
    auto& q = it->second;
    while (!q.conns.empty() && expired(*q.conns.front(), now)) {
      q.conns.front()->close();
      q.conns.pop_front();
      q.hostIdle->fetch_sub(1, std::memory_order_relaxed);
      idleTotal.fetch_sub(1, std::memory_order_relaxed);
    }
    if (q.conns.empty()) {
      it = l.queues.erase(it);
    } else {
      // Fronts are the oldest of their queues, so their minimum sets the next wake-up: with fronts
      // idle since 30 s and 50 s and a timeout of 90 s, the reaper runs at 120 s.
      first = std::min(first, q.conns.front()->idleSince);
      ++it;
    }
  }
  if (first != Clock::time_point::max()) armReaper(l, first);
}

void Client::Pool::closeAll() {
  std::lock_guard lk(mu);
  for (auto& [p, l] : loops) {
    for (auto& [k, q] : l->queues)
      for (auto& c : q.conns) c->close();
    l->queues.clear();
    // A wait still pending ends with an error, on which its callback returns without reaping.
    l->reaper.cancel();
    l->reaperArmed = false;
  }
  for (auto& [k, n] : hostIdle) n->store(0);
  idleTotal = 0;
}

}  // namespace vorn::net
