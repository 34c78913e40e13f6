#include "net/client/internal/exchange.h"

namespace vorn::net {

asio::execution_context::id ExchangeSweep::id;

void ExchangeSweep::add(Exchange& x, const asio::any_io_executor& ex) {
  std::lock_guard lk(mu_);
  x.slot = live_.size();
  live_.push_back(&x);
  if (!armed_) arm(&ex);
}

void ExchangeSweep::remove(Exchange& x) {
  std::lock_guard lk(mu_);
  if (x.slot >= live_.size() || live_[x.slot] != &x) return;  // dropped at shutdown
  live_[x.slot] = live_.back();
  live_[x.slot]->slot = x.slot;
  live_.pop_back();
  x.slot = SIZE_MAX;
  if (live_.empty() && armed_) {
    // Nothing left to watch: the context may run out of work.
    armed_ = false;
    ++gen_;
    timer_->cancel();
  }
}

void ExchangeSweep::arm(const asio::any_io_executor* ex) {
  if (!timer_) timer_.emplace(*ex);
  armed_ = true;
  uint64_t g = ++gen_;
  timer_->expires_after(kExchangeSweep);
  timer_->async_wait([this, g](error_code ec) {
    if (!ec) tick(g);
  });
}

void ExchangeSweep::tick(uint64_t gen) {
  std::lock_guard lk(mu_);
  if (gen != gen_) return;
  armed_ = false;
  auto now = Clock::now();
  // halt() only closes sockets and cancels lookups: their handlers run
  // later, so the list does not change under this loop.
  for (Exchange* x : live_)
    if (x->deadline <= now) x->halt(Exchange::Stop::Timeout);
  if (!live_.empty()) arm(nullptr);
}

}  // namespace vorn::net
