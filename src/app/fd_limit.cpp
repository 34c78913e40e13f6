/*
 * Raises the soft limit on open files to the hard limit. The result is the limit then in force,
 * unchanged if raising fails, or 0 if it cannot be read.
 */
#include "app/internal/fd_limit.h"

#include <sys/resource.h>

namespace vorn {

uint64_t raiseFdLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace vorn
