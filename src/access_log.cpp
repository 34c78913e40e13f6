/*
 * Wraps a handler so that, once it has finished, one line gives the request, its status and its
 * duration rounded to milliseconds.
 */
#include "access_log.h"

#include <chrono>

#include "base/duration.h"
#include "logging.h"
#include "mask.h"

namespace vorn {

net::Handler withLogging(net::Handler next, bool enabled) {
  return [next = std::move(next), enabled](net::Request& r, net::ResponseWriter& w) -> net::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    // The recorder stands in front of w even with logging off; enabled only decides about the
    // line.
    statusRecorder rec(w);
    co_await next(r, rec);
    if (!enabled) co_return;
    auto took = round_duration(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1));
    logf("[access] {} {} {} -> {} ({})", r.remote_addr, r.method, maskTokenInURI(r.uri), rec.status_code(),
         format_duration(took));
  };
}

}  // namespace vorn
