// How many relays one caller address may run at once on one upstream: a
// share of its connection limit, so that callers from one address, slow or
// many, cannot take every upstream connection from everyone else.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http.h"

namespace vorn {

// The caller's address: the peer's IP, or behind a proxy on this machine the
// address it appended to X-Forwarded-For.
std::string_view callerAddress(const net::Request& r);

class CallerShares {
 public:
  // share 0: no limit.
  explicit CallerShares(size_t share) : share_(share) {}

  class Ticket {
   public:
    Ticket(std::atomic<uint32_t>* n) : n_(n) {}
    Ticket(Ticket&& o) noexcept : n_(o.n_) { o.n_ = nullptr; }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (n_) n_->fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    std::atomic<uint32_t>* n_;
  };

  // A place for r's caller, waiting while the caller holds its whole share;
  // none when `until` passes or the caller goes away first.
  net::awaitable<std::optional<Ticket>> take(const net::Request& r, std::chrono::steady_clock::time_point until);

 private:
  // Addresses are counted in buckets by hash: two sharing one bucket share
  // its limit, which only makes the limit stricter for them.
  static constexpr size_t kBuckets = 4096;
  const size_t share_;
  std::array<std::atomic<uint32_t>, kBuckets> counts_{};
};

}  // namespace vorn
