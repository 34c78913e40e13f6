/*
 * Builds one timestamped line per message and hands it to the installed sink, or to standard
 * output when there is none.
 */
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "logging.h"

namespace vorn {
namespace {
std::mutex g_mu;
LogSink g_sink;
}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(sink);
}

void log_line(std::string_view msg) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + msg.size() + 1);
  line.append(prefix, n);
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(g_mu);
  if (g_sink) {
    // Runs with g_mu held, so a sink must not call log_line or set_log_sink itself.
    g_sink(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // One write may accept just part of the line, so the loop continues with the rest.
    ssize_t w = ::write(STDOUT_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace vorn
