// The open-file limit: a relay holds two descriptors per proxied request,
// so the soft limit a shell or service manager starts us with (often 1,024)
// is raised as far as the hard limit allows.
#pragma once
#ifndef VORN_APP_INTERNAL
#error "app internal header"
#endif

#include <cstdint>

namespace vorn {

// Below this the start banner warns.
inline constexpr uint64_t kFdLimitWanted = 16384;

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the soft limit
// in force afterwards.
uint64_t raiseFdLimit();

}  // namespace vorn
