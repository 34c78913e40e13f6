// The life of one upstream call: its deadline, checked by a per-loop sweep,
// and the caller's cancellation.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "net/client/internal/upstream_conn.h"

namespace vorn::net {

struct Exchange;

// The deadlines of the calls running on one execution context (an event
// loop), checked by one timer every kExchangeSweep while any call runs:
// arming and cancelling a timer per call cost about as much as a fifth of
// the call's relay. A call ends at most kExchangeSweep past its limit.
constexpr std::chrono::milliseconds kExchangeSweep{250};

class ExchangeSweep final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ExchangeSweep(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ~ExchangeSweep() override { generation.fetch_add(1, std::memory_order_relaxed); }

  // The sweep of ctx. Looking a service up takes the context's registry
  // lock, so each thread remembers the last one it found until any sweep
  // goes away (a later context may reuse the address).
  static ExchangeSweep& of(asio::execution_context& ctx) {
    thread_local asio::execution_context* last_ctx = nullptr;
    thread_local ExchangeSweep* last = nullptr;
    thread_local uint64_t last_gen = 0;
    uint64_t gen = generation.load(std::memory_order_relaxed);
    if (&ctx != last_ctx || gen != last_gen) {
      last = &asio::use_service<ExchangeSweep>(ctx);
      last_ctx = &ctx;
      last_gen = gen;
    }
    return *last;
  }

  void add(Exchange& x, const asio::any_io_executor& ex);
  void remove(Exchange& x);

 private:
  // The timer goes here, not in the destructor: its own service was made
  // after this one, so it is destroyed first.
  void shutdown() override {
    std::lock_guard lk(mu_);
    live_.clear();
    ++gen_;
    armed_ = false;
    timer_.reset();
  }
  void arm(const asio::any_io_executor* ex);  // under mu_
  void tick(uint64_t gen);

  static inline std::atomic<uint64_t> generation{0};

  std::mutex mu_;
  std::vector<Exchange*> live_;
  std::optional<asio::steady_timer> timer_;
  uint64_t gen_ = 0;  // of the wait that counts; older ones do nothing
  bool armed_ = false;
};

// The life of one call: its deadline and the caller's cancellation. Both
// act on the caller's executor, where the call's I/O runs too.
struct Exchange : std::enable_shared_from_this<Exchange> {
  enum class Stop { None, Timeout, Cancelled };

  explicit Exchange(asio::any_io_executor ex)
      : ex(std::move(ex)), sweep(&ExchangeSweep::of(asio::query(this->ex, asio::execution::context))) {}
  ~Exchange() { end(); }

  asio::any_io_executor ex;
  ExchangeSweep* sweep;
  Clock::time_point deadline = Clock::time_point::max();
  size_t slot = SIZE_MAX;  // index in the sweep's list while registered
  CancelToken cancel;
  bool watching = false;
  std::shared_ptr<Conn> conn;  // the connection in use, closed on a stop
  tcp::resolver* resolver = nullptr;
  asio::steady_timer* waitTimer = nullptr;  // while in line for a connection
  Stop stop = Stop::None;

  void start(std::chrono::milliseconds limit, CancelToken ct) {
    cancel = std::move(ct);
    deadline = Clock::now() + limit;
    sweep->add(*this, ex);
    if (cancel.signal) {
      watching = true;
      cancel.signal->slot().assign([w = weak_from_this()](asio::cancellation_type) {
        if (auto s = w.lock()) s->halt(Stop::Cancelled);
      });
    }
  }

  void halt(Stop why) {
    if (stop != Stop::None) return;
    stop = why;
    if (resolver) resolver->cancel();
    if (waitTimer) waitTimer->cancel();
    if (conn) conn->close();
  }

  void end() {
    if (slot != SIZE_MAX) sweep->remove(*this);
    if (watching) {
      cancel.signal->slot().clear();
      watching = false;
    }
  }

  std::string why(const error_code& ec) const {
    if (stop == Stop::Timeout) return "timeout: no complete reply within the time limit";
    if (stop == Stop::Cancelled) return "context canceled";
    return errorText(ec);
  }
};

}  // namespace vorn::net
