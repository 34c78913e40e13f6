// The head parser and body framing (lengths, chunks, trailers, reading to
// the end of the stream) against Beast's parser, fed in pieces as the
// server and client feed it. Layout of an input: one byte of options, one
// of body room, up to three cut points (two bytes each, after a count),
// then the message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/head_parser_oracle.h"

using namespace head_oracle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t flags = data[0];
  static constexpr size_t kRoom[] = {1, 3, 64, 4096};
  size_t room = kRoom[data[1] & 3];
  size_t ncuts = data[2] % 4;
  size_t at = 3;
  std::vector<size_t> raw_cuts;
  for (size_t i = 0; i < ncuts && at + 2 <= size; ++i, at += 2) raw_cuts.push_back(data[at] | (data[at + 1] << 8));
  std::string_view msg(reinterpret_cast<const char*>(data + at), size - at);
  std::vector<size_t> cuts;
  for (size_t c : raw_cuts) {
    c = msg.empty() ? 0 : c % msg.size();
    if (c > 0 && (cuts.empty() || c > cuts.back())) cuts.push_back(c);
  }
  Opts o;
  o.skip = flags & 2;
  o.header_limit = (flags & 4) ? 64 : 8192;
  if (flags & 8) o.body_limit = 16;
  // Whole messages must fail with the same error; in pieces only the
  // verdict must agree (Beast reports some errors as an early end there).
  bool exact = cuts.empty() && room == 4096;
  std::string diff = (flags & 1) ? compare<true>(msg, o, cuts, room, exact) : compare<false>(msg, o, cuts, room, exact);
  if (!diff.empty()) {
    std::fprintf(stderr, "%s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
