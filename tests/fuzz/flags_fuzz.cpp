// The option parser with options of every kind the node has (text, number,
// switch, duration): arguments are the input split at NUL bytes. Any input
// yields values or an error, and a parse never reads past its arguments.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(std::move(cur));
  if (args.size() > 64) return 0;
  (void)vorn::cliCommand(args);

  std::ostringstream out;
  vorn::FlagSet fs("vorn-node-v2", out);
  std::string center, db, cookie;
  int64_t port = 0, limit = 0;
  bool log_requests = true;
  std::chrono::nanoseconds ttl{};
  fs.stringFlag("center-base", &center, "https://center.vorn.example", "");
  fs.stringFlag("db", &db, "data/vorn.db", "");
  fs.stringFlag("cookie-name", &cookie, "vorn_sid", "");
  fs.intFlag("port", &port, 15557, "");
  fs.intFlag("ranklist-limit", &limit, 100, "");
  fs.boolFlag("log-requests", &log_requests, true, "");
  fs.durationFlag("session-ttl", &ttl, std::chrono::hours(720), "");
  (void)fs.parse(args);
  if (fs.args().size() > args.size()) __builtin_trap();
  for (const auto& a : args) (void)vorn::goQuote(a);
  return 0;
}
