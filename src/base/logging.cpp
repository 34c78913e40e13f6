#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/logging.h"

namespace vorn {
namespace {

// A serving node logs a line per search call: writing each with its own
// system call (and its own turn on the lock) costs more than the call's
// relay, and waking a writer often takes the core from the loops. While the
// writer runs, lines are appended to a buffer that one thread writes out,
// whole lines only and in order, once they have waited kLinger or as soon as
// kFlushAt bytes are pending.
constexpr auto kLinger = std::chrono::milliseconds(50);
constexpr size_t kFlushAt = 64 * 1024;
// A caller waits rather than let a stalled output grow the buffer further.
constexpr size_t kMaxBuffered = size_t{1} << 20;

std::mutex g_mu;
LogSink g_sink;
std::string g_buf;
bool g_writing = false;  // a writer thread owns output
bool g_stop = false;
std::condition_variable g_ready;    // lines to write, or stop
std::condition_variable g_drained;  // room in the buffer
std::thread g_writer;

void writeAll(const char* p, size_t left) {
  while (left > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void writerLoop() {
  // Two buffers take turns, so the one lines go into keeps its room; one
  // grown by a burst is let go.
  constexpr size_t kKeptRoom = 2 * kFlushAt;
  std::string out;
  std::unique_lock lk(g_mu);
  for (;;) {
    g_ready.wait(lk, [] { return !g_buf.empty() || g_stop; });
    if (g_buf.empty()) return;  // stopping, nothing left
    // Woken by the first line of a batch: the lines that follow go out
    // with it.
    g_ready.wait_until(lk, std::chrono::steady_clock::now() + kLinger,
                       [] { return g_stop || g_buf.size() >= kFlushAt; });
    out.clear();
    if (out.capacity() > kKeptRoom) out.shrink_to_fit();
    out.swap(g_buf);
    lk.unlock();
    g_drained.notify_all();
    writeAll(out.data(), out.size());
    lk.lock();
  }
}

}  // namespace

void setLogSink(LogSink sink) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(sink);
}

void startLogWriter() {
  std::lock_guard lk(g_mu);
  if (g_writing) return;
  g_writing = true;
  g_stop = false;
  g_writer = std::thread(writerLoop);
}

void stopLogWriter() {
  std::thread t;
  {
    std::lock_guard lk(g_mu);
    if (!g_writing) return;
    g_stop = true;
    t = std::move(g_writer);
  }
  g_ready.notify_all();
  t.join();
  std::lock_guard lk(g_mu);
  writeAll(g_buf.data(), g_buf.size());  // lines that came after the writer's last look
  g_buf.clear();
  g_writing = false;
  g_stop = false;
  g_drained.notify_all();
}

void logLine(std::string_view msg) {
  // The prefix changes once a second; the time zone lookup is not redone
  // for every line.
  thread_local std::time_t last = -1;
  thread_local char prefix[32];
  thread_local size_t n = 0;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm tm{};
    localtime_r(&t, &tm);
    n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    last = t;
  }
  bool newline = msg.empty() || msg.back() != '\n';
  auto whole = [&] {
    std::string line;
    line.reserve(n + msg.size() + 1);
    line.append(prefix, n);
    line.append(msg);
    if (newline) line.push_back('\n');
    return line;
  };
  std::unique_lock lk(g_mu);
  if (g_sink) {
    g_sink(whole());
    return;
  }
  if (!g_writing) {
    std::string line = whole();
    writeAll(line.data(), line.size());
    return;
  }
  g_drained.wait(lk, [] { return g_buf.size() < kMaxBuffered || !g_writing; });
  if (!g_writing) {
    std::string line = whole();
    writeAll(line.data(), line.size());
    return;
  }
  // Straight into the writer's buffer; the writer is woken by a batch's
  // first line and when the batch is a write's worth, not per line.
  const size_t had = g_buf.size();
  g_buf.append(prefix, n);
  g_buf.append(msg);
  if (newline) g_buf.push_back('\n');
  bool wake = had == 0 || (had < kFlushAt && g_buf.size() >= kFlushAt);
  lk.unlock();
  if (wake) g_ready.notify_one();
}

}  // namespace vorn
