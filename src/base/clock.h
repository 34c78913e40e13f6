// Time source that tests can set, so window and expiry edges are checked at
// the exact second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vorn {

// unix() is built on now(), so a subclass supplies one method and both agree.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  int64_t unix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  // Built on first use, which the language makes thread-safe, and alive until exit, so references
  // to it may be kept.
  static SystemClock& instance() {
    static SystemClock c;
    return c;
  }
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unix_seconds = 1'700'000'000) : ns_(unix_seconds * 1'000'000'000LL) {}
  std::chrono::system_clock::time_point now() const override {
    // The count is kept in nanoseconds and cast because system_clock's own tick may be coarser.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns_.load())));
  }
  void setUnix(int64_t s) { ns_ = s * 1'000'000'000LL; }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  // Atomic, so one thread can move the clock while others read it.
  std::atomic<int64_t> ns_;
};

}  // namespace vorn
