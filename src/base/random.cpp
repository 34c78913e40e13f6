#include "base/random.h"

#include <random>

namespace vorn {

namespace {
class ThreadRandom final : public RandomSource {
 public:
  ThreadRandom() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    gen_.seed(seq);
  }
  uint64_t below(uint64_t n) override { return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen_); }

 private:
  std::mt19937_64 gen_;
};

// Forwards to the calling thread's generator, so one object serves all.
class PerThread final : public RandomSource {
 public:
  uint64_t below(uint64_t n) override {
    thread_local ThreadRandom r;
    return r.below(n);
  }
};
}  // namespace

RandomSource& threadRandom() {
  static PerThread r;
  return r;
}

}  // namespace vorn
