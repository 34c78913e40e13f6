/*
 * Wraps a handler to log each request after it completes, taking the status from a StatusRecorder
 * put in front of the real writer. With logging off the handler is returned unwrapped.
 */
#include "app/internal/access_log.h"

#include <chrono>

#include "base/duration.h"
#include "base/logging.h"
#include "base/mask.h"

namespace vorn {

net::Handler withLogging(net::Handler next, bool enabled) {
  if (!enabled) return next;  // no recorder layer in front of every write
  return [next = std::move(next)](net::Request& r, net::ResponseWriter& w) -> net::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    StatusRecorder rec(w);
    // If next throws, the exception passes through and nothing is logged.
    co_await next(r, rec);
    auto took = roundDuration(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1));
    logf("[access] {} {} {} -> {} ({})", r.remoteAddr, r.method, maskTokenInURI(shortenSessionInURI(r.uri)), rec.statusCode(),
         formatDuration(took));
  };
}

}  // namespace vorn
