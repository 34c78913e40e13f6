// Command-line options in the familiar single-or-double-dash style:
// "-x v", "-x=v", "--x v", booleans alone or "=false", durations such as
// "720h"; reading stops at the first non-option or after "--".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn {

class FlagSet {
 public:
  explicit FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(out) {}

  void stringFlag(std::string name, std::string* target, std::string def, std::string usage);
  void intFlag(std::string name, int64_t* target, int64_t def, std::string usage);
  void boolFlag(std::string name, bool* target, bool def, std::string usage);
  void durationFlag(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                     std::string usage);
  // Repeatable: each occurrence adds its value.
  void listFlag(std::string name, std::vector<std::string>* target, std::string usage);

  // Replaces the default usage printer (which prints the option list).
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // On an error, prints the error line (not for -h/-help) and the usage
  // text, and returns the error ("flag: help requested" for -h/-help).
  Status parse(const std::vector<std::string>& args);

  // Arguments left after the options.
  const std::vector<std::string>& args() const { return rest_; }

  // The sorted option list.
  void printDefaults() const;
  void usage() const;
  std::ostream& output() const { return out_; }

 private:
  enum class Kind { String, Int, Bool, Duration, List };
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string defText;  // default as text
    void* target;
  };
  const Flag* find(std::string_view name) const;
  Status setValue(const Flag& f, std::string_view v);
  Status fail(std::string text);

  std::string name_;
  std::ostream& out_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
};

// Go-style %q quoting for ASCII-printable and UTF-8 text.
std::string goQuote(std::string_view s);

}  // namespace vorn
