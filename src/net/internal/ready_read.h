// Reading a socket without asking the kernel for bytes that cannot be there
// yet. An Asio read always starts with a recv, which returns EAGAIN when
// nothing came since the last read drained the socket; on a relay that is
// the rule (the caller's next request, the upstream's reply), so it would
// cost a wasted system call per request. Here a drained socket is read again
// only after the loop has reported it readable.
//
// No bytes go unnoticed: the readiness wait is queued before each read that
// may drain the socket, so anything arriving after that read completes it.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/version.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "net/http.h"

// The own wait below is written for the epoll reactor of this Asio (1.26).
// Defining READY_READ_OWN_OP=0 builds the portable wait instead.
#ifndef READY_READ_OWN_OP
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && BOOST_ASIO_VERSION == 102600
#define READY_READ_OWN_OP 1
#else
#define READY_READ_OWN_OP 0
#endif
#endif
#if READY_READ_OWN_OP
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#endif

namespace vorn::net {

class ReadyReader {
 public:
  using error_code = boost::system::error_code;

  ReadyReader() = default;
  ReadyReader(const ReadyReader&) = delete;
  ReadyReader& operator=(const ReadyReader&) = delete;
  ~ReadyReader() {
#if READY_READ_OWN_OP
    if (op_) op_->reader = nullptr;  // its completion must not reach this reader
#endif
  }

  // Puts the socket in non-blocking mode. owner must keep the socket alive:
  // a wait in flight holds it weakly and does nothing once it is gone.
  void bind(asio::ip::tcp::socket& s, std::weak_ptr<void> owner) {
    s_ = &s;
    owner_ = std::move(owner);
    error_code ignore;
    s.non_blocking(true, ignore);
#if READY_READ_OWN_OP
    reactor_ = &asio::use_service<asio::detail::reactor>(asio::query(s.get_executor(), asio::execution::context));
#endif
  }
  bool bound() const { return s_ != nullptr; }

  // The loop reported the socket readable since it was last drained (or it
  // was never read): bytes or an end may be waiting.
  bool mayHaveData() const { return maybe_ || err_; }

  // Called when the socket turns readable, or its wait fails, while no read
  // waits for it.
  std::function<void()> onUnclaimed;

  // The next readNow asks the kernel even after a short read. The loop's
  // readiness is edge-triggered: when the peer's last bytes and its close
  // arrive together, one report covers both, the short read takes the bytes,
  // and no report follows for the end. A reader that needs the end (a body
  // that runs to it, a head cut short) asks once more before it waits.
  void recheck() { maybe_ = true; }

  // One recv, only when the socket may have bytes: up to want of them are
  // appended to b and *n tells how many. would_block when it was drained and
  // nothing was reported since. An end or error is kept and returned again.
  error_code readNow(boost::beast::flat_buffer& b, size_t want, size_t* n) {
    *n = 0;
    if (cancelled_) {  // the wait was cancelled: the read that follows it reports that once
      cancelled_ = false;
      return asio::error::operation_aborted;
    }
    if (err_) return err_;
    if (!maybe_) return asio::error::would_block;
    if (!armed_) arm();
    error_code ec;
    size_t got = s_->read_some(b.prepare(want), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      maybe_ = false;
      return asio::error::would_block;
    }
    if (ec) {
      err_ = ec;
      return ec;
    }
    b.commit(got);
    *n = got;
    // A short read emptied the socket.
    if (got < want) maybe_ = false;
    return {};
  }

  // Completes once readNow may find something: the socket turned readable,
  // or its wait failed (readNow then returns that error). Cancelling the
  // wait completes it too, and the next readNow returns operation_aborted,
  // so a reader raced against another operation can be stopped.
  awaitable<void> readable() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](Waiter h) {
          if (err_ || maybe_ || !armed_) {
            maybe_ = true;
            asio::post(s_->get_executor(), std::move(h));
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(h);
          if (slot.is_connected()) {
            slot.assign([this](asio::cancellation_type) {
              if (!waiter_) return;
              cancelled_ = true;
              auto w = std::move(*waiter_);
              waiter_.reset();
              asio::post(s_->get_executor(), std::move(w));
            });
          }
          waiter_.emplace(std::move(h));
        },
        asio::use_awaitable);
  }

  // At least one byte appended to b (up to want), or the end or error.
  awaitable<error_code> readSome(boost::beast::flat_buffer& b, size_t want) {
    size_t n = 0;
    auto ec = readNow(b, want, &n);
    while (ec == asio::error::would_block) {
      co_await readable();
      ec = readNow(b, want, &n);
    }
    co_return ec;
  }

 private:
  void onWait(error_code ec) {
    armed_ = false;
    if (ec) {
      if (!err_) err_ = ec;
    } else {
      maybe_ = true;
    }
    if (waiter_) {
      auto h = std::move(*waiter_);
      waiter_.reset();
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      h();
    } else if (onUnclaimed) {
      onUnclaimed();
    }
  }

  // The loop ends with the wait still queued. The waiting coroutine's frame
  // owns this reader (through its connection) and the reader holds the frame:
  // drop it here, or neither is ever freed.
  void dropWaiter() {
    if (!waiter_) return;
    auto w = std::move(*waiter_);
    waiter_.reset();
    auto slot = asio::get_associated_cancellation_slot(w);
    if (slot.is_connected()) slot.clear();
  }

#if READY_READ_OWN_OP
  // Asio's own readiness wait re-registers the socket with epoll (one more
  // system call) each time it starts. This one is queued the way a read is,
  // and never tries the socket when it starts: it is started only when the
  // socket was just drained.
  struct WaitOp final : asio::detail::reactor_op {
    explicit WaitOp(ReadyReader* r) : reactor_op(error_code(), &WaitOp::performFn, &WaitOp::completeFn), reader(r) {}
    static status performFn(reactor_op* base) { return static_cast<WaitOp*>(base)->starting ? not_done : done; }
    static void completeFn(void* sched, asio::detail::operation* base, const error_code&, size_t) {
      auto* o = static_cast<WaitOp*>(base);
      ReadyReader* r = o->reader;
      error_code ec = o->ec_;
      if (r) r->op_ = nullptr;
      o->~WaitOp();
      // Asio's per-thread recycling, as for its own operations.
      asio::detail::thread_info_base::deallocate(asio::detail::thread_info_base::default_tag(),
                                                 asio::detail::thread_context::top_of_thread_call_stack(), o,
                                                 sizeof(WaitOp));
      if (!r) return;  // the reader is gone
      if (!sched) {      // the loop is being destroyed
        r->dropWaiter();
        return;
      }
      r->onWait(ec);
    }
    bool starting = true;
    ReadyReader* reader;  // cleared when the reader goes away first
  };
  // The socket's descriptor and reactor entry, which Asio keeps protected.
  struct Access : asio::ip::tcp::socket {
    static auto& impl(asio::ip::tcp::socket& s) { return (s.*&Access::impl_).get_implementation(); }
  };

  void arm() {
    armed_ = true;
    void* mem = asio::detail::thread_info_base::allocate(
        asio::detail::thread_info_base::default_tag(), asio::detail::thread_context::top_of_thread_call_stack(),
        sizeof(WaitOp), alignof(WaitOp));
    auto* op = new (mem) WaitOp(this);
    op_ = op;
    auto& impl = Access::impl(*s_);
    // Starting, the operation reports "not ready" and is queued; the loop
    // runs on this thread only, so nothing performs it before the flag drops.
    reactor_->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
    op->starting = false;
  }
  asio::detail::reactor* reactor_ = nullptr;
  WaitOp* op_ = nullptr;  // the wait in flight
#else
  // The wait's handler; destroyed unrun (the loop ended), it drops the
  // waiter as the own operation does.
  struct Wake {
    ReadyReader* r;
    std::weak_ptr<void> owner;
    Wake(ReadyReader* reader, std::weak_ptr<void> o) : r(reader), owner(std::move(o)) {}
    Wake(Wake&& o) noexcept : r(std::exchange(o.r, nullptr)), owner(std::move(o.owner)) {}
    Wake(const Wake&) = delete;
    ~Wake() {
      if (!r) return;
      if (auto keep = owner.lock()) r->dropWaiter();
    }
    void operator()(error_code ec) {
      ReadyReader* reader = std::exchange(r, nullptr);
      if (auto keep = owner.lock()) reader->onWait(ec);
    }
  };
  void arm() {
    armed_ = true;
    s_->async_wait(asio::socket_base::wait_read, Wake(this, owner_));
  }
#endif

  asio::ip::tcp::socket* s_ = nullptr;
  std::weak_ptr<void> owner_;
  bool armed_ = false;  // a readiness wait is queued
  bool maybe_ = true;   // see mayHaveData
  bool cancelled_ = false;
  error_code err_;
  // The coroutine waiting in readable(); one at a time.
  using Waiter = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
  std::optional<Waiter> waiter_;
};

}  // namespace vorn::net
