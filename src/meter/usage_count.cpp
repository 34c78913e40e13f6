/*
 * Rounds a time down to its local clock hour: 10:25:07 loses 1507 seconds.
 */
#include "meter/usage_count.h"

#include <ctime>

namespace vorn {

int64_t usageHourOf(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm lt {};
  localtime_r(&t, &lt);
  return unixSeconds - lt.tm_min * 60 - lt.tm_sec;
}

}  // namespace vorn
