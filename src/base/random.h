// The uniform draw behind account picking: one interface, so tests can pick
// the index, and one generator for the process.
#pragma once

#include <cstdint>

namespace vorn {

// Implementations must be safe to use from several threads at once.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A number in [0, n), n > 0.
  virtual uint64_t below(uint64_t n) = 0;
};

// A 64-bit Mersenne twister per thread, each seeded from the system: every
// metered call draws, and event loops should not share a lock for it.
RandomSource& threadRandom();

}  // namespace vorn
