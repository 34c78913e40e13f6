// The option parser with the node's own options: arguments are the input
// split at NUL bytes. Any input yields a configuration or an error.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.h"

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
  std::ostringstream err;
  (void)vorn::cliCommand(args);
  (void)vorn::LoadConfig(args, err);
  return 0;
}
