// Entry point: the user-administration command line or the node server.
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "app/internal/cli.h"
#include "app/node_app.h"
#include "base/config.h"
#include "base/heap.h"
#include "base/logging.h"

using namespace vorn;

constexpr size_t kThreadCacheBytes = 2 << 20;

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  // Request buffers come and go on every thread; without these, glibc keeps
  // handing freed heap back to the kernel (madvise plus a TLB shootdown on
  // every core) and faulting it in again on the next request.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
  // tcmalloc's default lets the per-thread caches keep 32 MiB in all, and
  // they creep up to it over hours; the event loops need far less.
  if (!std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES")) capThreadCaches(kThreadCacheBytes);
  // Past a file size limit (ulimit -f) a write fails with EFBIG, reported
  // like a full disk, instead of the signal killing the process.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::string cmd = cliCommand(args); !cmd.empty()) return runCLI(cmd, {args.begin() + 1, args.end()});

  auto cfg = loadConfig(args, std::cerr);
  if (!cfg) {
    logf("[node] 启动参数错误: {}", cfg.error().text());
    return 2;
  }
  return NodeApp::run(*cfg, started);
}
