// Sets the process's time zone for one test.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <string>

namespace vorn::testing {

// Overrides TZ for the guard's lifetime, then restores the earlier value or unsets it, calling
// tzset after both changes so the C library's zone state follows.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // Copied, since setenv may invalidate getenv's pointer.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace vorn::testing
