// The process logger: whole lines on standard output, each prefixed with the
// local "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <fmt/format.h>

#include <functional>
#include <iterator>
#include <string>
#include <string_view>

namespace vorn {

// Writes one line (a newline is added when missing) atomically.
void logLine(std::string_view msg);

// Formatted on the stack: a line per search call costs no allocation here.
template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), f, std::forward<A>(args)...);
  logLine(std::string_view(buf.data(), buf.size()));
}

// While the writer runs, lines reach standard output from its thread, in
// order, in batches about 50 ms apart (sooner under a heavy flow of lines);
// stopping it writes out the rest.
// Without it each line is written by its caller.
void startLogWriter();
void stopLogWriter();

// Tests capture lines through a sink; an empty sink restores standard output.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

}  // namespace vorn
