#include "net/client/internal/client_pool.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>

#include "base/metrics.h"
#include "net/client/internal/exchange.h"

namespace vorn::net {

namespace {

// Below this idle time a pooled connection is not probed for a request that
// can be sent again; no upstream closes connections that fast.
constexpr auto kProbeAfterIdle = std::chrono::seconds(1);

static_assert(Client::Stats::kWaitBuckets == metrics::kLatencyBounds.size() + 1);

}  // namespace

Client::Pool::Pool(const ClientLimits& l) : limits(l), tlsCtx(ssl::context::tls_client) {
  tlsCtx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(tlsCtx.native_handle(), TLS1_2_VERSION);
  error_code ec;
  tlsCtx.set_default_verify_paths(ec);
  if (!limits.extraCaPem.empty()) tlsCtx.add_certificate_authority(asio::buffer(limits.extraCaPem), ec);
  tlsCtx.set_verify_mode(ssl::verify_peer);
}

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
  if (!l) {
    l = std::make_unique<Loop>(ex);
    loopCount.store(loops.size(), std::memory_order_relaxed);
  }
  seen[next++ % seen.size()] = {id, loop, l.get()};
  return *l;
}

Client::Pool::Queue& Client::Pool::queue(Loop& l, const std::string& key) {
  Queue& q = l.queues[key];
  if (!q.host) {
    std::lock_guard lk(mu);
    auto& h = hosts[key];
    if (!h) h = std::make_unique<Host>();
    q.host = h.get();
  }
  return q;
}

bool Client::Pool::reserve(std::atomic<size_t>& n, size_t max) {
  size_t v = n.load(std::memory_order_relaxed);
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
    q.host->idle.fetch_sub(1, std::memory_order_relaxed);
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
  if (!q.waiters.empty()) {
    Waiter* w = q.waiters.front();
    q.waiters.pop_front();
    ++reused;
    w->conn = std::move(c);
    w->timer.cancel();
    return;
  }
  // Exchanges wait on another loop, where this connection cannot go: a loop
  // holding more than its part closes it, and its place goes to them. One
  // holding less keeps it, or every return would be a close and a new dial.
  if (q.host->waiting.load(std::memory_order_relaxed) > 0 && q.mine.load(std::memory_order_relaxed) > fairShare()) {
    c->close();
    return;
  }
  if (limits.maxIdle == 0 || !reserve(q.host->idle, limits.maxIdlePerHost)) {
    c->close();
    return;
  }
  // All loops together are full: make room by closing this loop's oldest
  // idle connection, whose place in the count the new one takes.
  if (!reserve(idleTotal, limits.maxIdle) && !evictOldest(l)) {
    q.host->idle.fetch_sub(1, std::memory_order_relaxed);
    c->close();
    return;
  }
  c->idleSince = Clock::now();
  q.conns.push_back(std::move(c));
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
  oldest->host->idle.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void Client::Pool::armReaper(Loop& l, Clock::time_point first) {
  l.reaperArmed = true;
  l.reaper.expires_at(first + limits.idleTimeout);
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
      q.host->idle.fetch_sub(1, std::memory_order_relaxed);
      idleTotal.fetch_sub(1, std::memory_order_relaxed);
    }
    if (q.conns.empty() && q.waiters.empty() && q.mine.load(std::memory_order_relaxed) == 0) {
      it = l.queues.erase(it);
    } else if (q.conns.empty()) {
      ++it;
    } else {
      first = std::min(first, q.conns.front()->idleSince);
      ++it;
    }
  }
  if (first != Clock::time_point::max()) armReaper(l, first);
}

void Client::Pool::closeAll() {
  closing = true;  // the connections closed here wake no one
  std::lock_guard lk(mu);
  for (auto& [p, l] : loops) {
    for (auto& [k, q] : l->queues)
      for (auto& c : q.conns) c->close();
    l->queues.clear();
    l->reaper.cancel();
    l->reaperArmed = false;
  }
  for (auto& [k, h] : hosts) h->idle.store(0);
  idleTotal = 0;
}

awaitable<std::optional<Client::Pool::Lease>> Client::Pool::acquire(const asio::any_io_executor& ex,
                                                                   const std::string& key, Exchange& x) {
  Loop& l = loopFor(loopOf(ex), ex);
  Queue& q = queue(l, key);
  Host& h = *q.host;
  const size_t limit = limits.maxConnsPerHost;
  if (limit == 0) {
    h.open.fetch_add(1, std::memory_order_relaxed);
    co_return Lease{nullptr, slotOf(q, key)};
  }
  // Those already in line on this loop go first.
  const bool withinShare = q.mine.load(std::memory_order_relaxed) < fairShare();
  if (q.waiters.empty() && withinShare && reserve(h.open, limit)) co_return Lease{nullptr, slotOf(q, key)};

  Waiter w(ex);
  q.waiters.push_back(&w);
  h.waiting.fetch_add(1, std::memory_order_relaxed);
  waiting.fetch_add(1, std::memory_order_relaxed);
  // Below its part, this loop waits for places other loops hold idle.
  if (withinShare && h.idle.load(std::memory_order_relaxed) > 0) shedIdleElsewhere(l, key);
  auto since = Clock::now();
  x.waitTimer = &w.timer;
  co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  x.waitTimer = nullptr;
  // Looked up again: a queue is dropped only with no one in line, but the
  // loops' queues all go when the pool closes.
  auto& line = queue(l, key).waiters;
  if (auto it = std::find(line.begin(), line.end(), &w); it != line.end()) line.erase(it);
  h.waiting.fetch_sub(1, std::memory_order_relaxed);
  waiting.fetch_sub(1, std::memory_order_relaxed);
  recordWait(Clock::now() - since);
  if (x.stop != Exchange::Stop::None) {
    // What came for it goes to the next in line (a place frees as w.slot goes).
    if (w.conn) put(std::move(w.conn));
    co_return std::nullopt;
  }
  co_return Lease{std::move(w.conn), std::move(w.slot)};
}

std::shared_ptr<OpenSlot> Client::Pool::slotOf(Queue& q, const std::string& key) {
  return std::make_shared<OpenSlot>(weak_from_this(), q, key);
}

size_t Client::Pool::fairShare() const {
  size_t n = limits.loops > 0 ? limits.loops : std::max<size_t>(loopCount.load(std::memory_order_relaxed), 1);
  return std::max<size_t>(limits.maxConnsPerHost / n, 1);
}

void Client::Pool::slotFreed(Host& h, const std::string& key) {
  h.open.fetch_sub(1, std::memory_order_relaxed);
  if (closing || h.waiting.load(std::memory_order_relaxed) == 0) return;
  wakeWaiters(key);
}

// The waiters of a loop are touched only on that loop: the others are told
// by a post.
void Client::Pool::wakeWaiters(const std::string& key) {
  std::lock_guard lk(mu);
  for (auto& [p, l] : loops) {
    asio::post(l->reaper.get_executor(), [w = weak_from_this(), loop = l.get(), key] {
      if (auto pool = w.lock(); pool && !pool->closing) pool->serveWaiter(*loop, key);
    });
  }
}

void Client::Pool::serveWaiter(Loop& l, const std::string& key) {
  auto it = l.queues.find(key);
  if (it == l.queues.end() || it->second.waiters.empty()) return;
  Queue& q = it->second;
  if (q.mine.load(std::memory_order_relaxed) >= fairShare()) return;  // its own connections come back to it
  if (!reserve(q.host->open, limits.maxConnsPerHost)) return;
  Waiter* w = q.waiters.front();
  q.waiters.pop_front();
  w->slot = slotOf(q, key);
  w->timer.cancel();
}

void Client::Pool::shedIdleElsewhere(const Loop& here, const std::string& key) {
  std::lock_guard lk(mu);
  for (auto& [p, l] : loops) {
    if (l.get() == &here) continue;
    asio::post(l->reaper.get_executor(), [w = weak_from_this(), loop = l.get(), key] {
      if (auto pool = w.lock(); pool && !pool->closing) pool->shedIdle(*loop, key);
    });
  }
}

void Client::Pool::shedIdle(Loop& l, const std::string& key) {
  auto it = l.queues.find(key);
  if (it == l.queues.end() || it->second.conns.empty() || !it->second.waiters.empty()) return;
  Queue& q = it->second;
  q.conns.front()->close();
  q.host->idle.fetch_sub(1, std::memory_order_relaxed);
  idleTotal.fetch_sub(1, std::memory_order_relaxed);
  q.conns.pop_front();  // its place frees here and goes to a waiter
}

void Client::Pool::recordWait(Clock::duration d) {
  double secs = std::chrono::duration<double>(d).count();
  size_t b = 0;
  while (b < metrics::kLatencyBounds.size() && secs > metrics::kLatencyBounds[b]) ++b;
  waitBuckets[b].fetch_add(1, std::memory_order_relaxed);
  waitNs.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
                   std::memory_order_relaxed);
}

}  // namespace vorn::net
