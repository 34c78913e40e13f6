// How many relays one caller address may run at once on one upstream, on
// one event loop: a share of the connections that loop may open to it, so
// that callers from one address, slow or many, cannot take all of them from
// everyone else. Counted per loop because each loop has its own part of the
// upstream's connections, and a relay stays on its caller's loop.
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
// address it appended to X-Forwarded-For. Empty for a caller on this machine
// itself (loopback, nothing forwarded), which is never limited.
std::string_view callerAddress(const net::Request& r);

class CallerShares {
 public:
  // share: relays per address and loop; 0: no limit.
  explicit CallerShares(size_t share) : share_(share) {}

  // Released on the loop that took it.
  class Ticket {
   public:
    explicit Ticket(uint32_t* n) : n_(n) {}
    Ticket(Ticket&& o) noexcept : n_(o.n_) { o.n_ = nullptr; }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (n_) --*n_;
    }

   private:
    uint32_t* n_;
  };

  // A place for r's caller, waiting while the caller holds its whole share;
  // none when `until` passes or the caller goes away first.
  net::awaitable<std::optional<Ticket>> take(const net::Request& r, std::chrono::steady_clock::time_point until);

 private:
  // Addresses are counted in buckets by hash: two sharing one bucket share
  // its limit, which only makes the limit stricter for them.
  static constexpr size_t kBuckets = 4096;
  using Counts = std::array<uint32_t, kBuckets>;
  // This loop's counts.
  Counts& counts();
  const size_t share_;
};

}  // namespace vorn
