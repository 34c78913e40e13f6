// What the fuzz targets share: a failed check that stops the run with the
// input's detail, inputs made of NUL-separated parts, and a scratch folder.
#pragma once

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

inline void check(bool ok, const char* what, std::string_view detail) {
  if (ok) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The input cut at its first N-1 NUL bytes; missing parts are empty and the
// last part keeps any further NULs.
template <size_t N>
std::array<std::string_view, N> parts(std::string_view in) {
  std::array<std::string_view, N> out{};
  for (size_t i = 0; i + 1 < N; ++i) {
    size_t at = in.find('\0');
    out[i] = in.substr(0, at);
    in = at == std::string_view::npos ? std::string_view() : in.substr(at + 1);
  }
  out[N - 1] = in;
  return out;
}

// A fresh folder under the system's temporary directory; kept, since the
// fuzzer exits without unwinding.
inline std::filesystem::path scratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-fuzz-XXXXXX").string();
  check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp", tmpl);
  return tmpl;
}

}  // namespace fuzz
