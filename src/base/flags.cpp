/*
 * Parses command-line options straight into variables the caller owns. Registering an option
 * writes its default to the target at once and keeps an untyped pointer with a kind tag, so
 * targets must outlive parse and already hold their defaults if the option is absent. parse walks
 * the arguments from left to right, looks each name up with find and lets setValue convert and
 * store the value; fail prints the message and the usage text. Values stored before a failing
 * argument stay stored.
 */
#include "base/flags.h"

#include <algorithm>
#include <limits>

#include "base/duration.h"

namespace vorn {

namespace {

enum class IntErr { None, Parse, Range };

// Integer with base prefixes (0x, 0o, 0b, leading 0 for octal) and "_"
// separators after a prefix.
IntErr parseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return IntErr::Parse;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntErr::Parse;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting this bit lower-cases a letter, so "0X" works like "0x".
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'o') base = 8, s.remove_prefix(2), prefixed = true;
    else if (p == 'b') base = 2, s.remove_prefix(2), prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = true;
  }
  // A lone "0" has become base 8 with no digits left and counts as zero, while "0x" or "0b" with
  // nothing after it is refused.
  if (s.empty() && base != 8) return IntErr::Parse;
  uint64_t v = 0;
  bool range = false;
  char prev = prefixed ? '_' : '0';
  bool any = false;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || prev == '_') return IntErr::Parse;
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return IntErr::Parse;
    // Letters map to 10 to 35 above, so this test is what refuses "8" in octal or "g" in hex.
    if (d >= base) return IntErr::Parse;
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      // Overflow is noted and scanning goes on, so a bad character further along is still reported
      // as a parse error and not as a range error.
      range = true;
    } else {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    // Remembering the last character lets doubled and trailing underscores be refused; "0x1_000"
    // reads as 4096.
    prev = c;
    any = true;
  }
  if (prev == '_' && (any || !s.empty())) return IntErr::Parse;
  if (!any && base != 8) return IntErr::Parse;
  // The negative side reaches one further than the positive, so the smallest int64 is accepted.
  uint64_t lim = neg ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                     : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (range || v > lim) return IntErr::Range;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return IntErr::None;
}

// Matches only these exact spellings, so "yes" or "tRUE" fails, and *out is left alone on failure.
bool parseBool(std::string_view s, bool* out) {
  static constexpr std::string_view t[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view f[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto x : t)
    if (s == x) return *out = true, true;
  for (auto x : f)
    if (s == x) return *out = false, true;
  return false;
}

}  // namespace

std::string goQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type keeps UTF-8 bytes above 0x7F from comparing as negative, which would send
  // them to the hex escape; they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          // One hex digit for each half of the byte: 0x1B becomes \x1b.
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

void FlagSet::stringFlag(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // def is moved from here, so the target has to be assigned first.
  flags_.push_back({std::move(name), Kind::String, std::move(usage), std::move(def), target});
}
void FlagSet::intFlag(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), Kind::Int, std::move(usage), std::to_string(def), target});
}
void FlagSet::boolFlag(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), Kind::Bool, std::move(usage), def ? "true" : "false", target});
}
void FlagSet::durationFlag(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                            std::string usage) {
  *target = def;
  // The default is kept as formatted text, and printDefaults relies on zero being spelled "0s".
  flags_.push_back({std::move(name), Kind::Duration, std::move(usage), formatDuration(def), target});
}

void FlagSet::listFlag(std::string name, std::vector<std::string>* target, std::string usage) {
  // A list has no default, and later values are appended, so leftovers must go first.
  target->clear();
  flags_.push_back({std::move(name), Kind::List, std::move(usage), "", target});
}

// With duplicate names the first registered wins. The pointer is good only until another option is
// registered, since flags_ may then reallocate.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// Casts the untyped target according to kind, so the two must agree, as the registering methods
// ensure. Bool, Int and Duration are converted into a local first, so a value that does not parse
// leaves the target untouched.
Status FlagSet::setValue(const Flag& f, std::string_view v) {
  switch (f.kind) {
    case Kind::String: *static_cast<std::string*>(f.target) = std::string(v); return Status::success();
    case Kind::List: static_cast<std::vector<std::string>*>(f.target)->emplace_back(v); return Status::success();
    case Kind::Bool: {
      bool b;
      if (!parseBool(v, &b)) return Error("parse error");
      *static_cast<bool*>(f.target) = b;
      return Status::success();
    }
    case Kind::Int: {
      int64_t n = 0;
      switch (parseInt(v, &n)) {
        case IntErr::Parse: return Error("parse error");
        case IntErr::Range: return Error("value out of range");
        case IntErr::None: break;
      }
      *static_cast<int64_t*>(f.target) = n;
      return Status::success();
    }
    case Kind::Duration: {
      auto d = parseDuration(v);
      if (!d) return Error("parse error");
      *static_cast<std::chrono::nanoseconds*>(f.target) = *d;
      return Status::success();
    }
  }
  return Status::success();
}

Status FlagSet::fail(std::string text) {
  out_ << text << "\n";
  usage();
  return Error(std::move(text));
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  // Refilled only on success, so args() is empty after a failed parse.
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short to be an option, so it stops the reading and stays among the
    // remaining arguments.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        // The "--" itself is consumed and does not appear in args().
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-x=a=b" gives x the value "a=b". "-x=" counts as having an
    // empty value and does not take the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* f = find(name);
    if (!f) {
      // Reached only when the caller has not registered an option of that name, so "h" or "help"
      // can be given another meaning.
      if (name == "help" || name == "h") {
        usage();
        return Error("flag: help requested");
      }
      return fail("flag provided but not defined: -" + name);
    }
    // Booleans never take the following argument: "-v false" sets v to true, and "false" then ends
    // the options.
    if (f->kind == Kind::Bool) {
      if (has_value) {
        if (auto st = setValue(*f, value); !st)
          return fail("invalid boolean value " + goQuote(value) + " for -" + name + ": " + st.error().text());
      } else {
        (void)setValue(*f, "true");
      }
      continue;
    }
    // The next argument is taken even if it starts with a dash, which lets "-n -5" pass a negative
    // number.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    if (auto st = setValue(*f, value); !st)
      return fail("invalid value " + goQuote(value) + " for flag -" + name + ": " + st.error().text());
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Status::success();
}

void FlagSet::printDefaults() const {
  // Sorting pointers leaves flags_ in registration order.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string b = "  -" + f->name;
    const char* type = "";
    switch (f->kind) {
      case Kind::String: type = "string"; break;
      case Kind::Int: type = "int"; break;
      case Kind::Duration: type = "duration"; break;
      case Kind::List: type = "value"; break;
      case Kind::Bool: break;
    }
    if (*type) {
      b += " ";
      b += type;
    }
    // Only a boolean with a one-letter name, such as "  -v", is short enough to have its usage
    // text on the same line.
    if (b.size() <= 4) {
      b += "\t";
    } else {
      b += "\n    \t";
    }
    for (char c : f->usage) {
      b.push_back(c);
      // Indents further lines of a multi-line usage text to match the first.
      if (c == '\n') b += "    \t";
    }
    // A default equal to the kind's zero value is not worth printing. The comparison is on text,
    // so it depends on how the registering methods spell zero.
    bool zero = false;
    switch (f->kind) {
      case Kind::String: zero = f->defText.empty(); break;
      case Kind::Int: zero = f->defText == "0"; break;
      case Kind::Bool: zero = f->defText == "false"; break;
      case Kind::Duration: zero = f->defText == "0s"; break;
      case Kind::List: zero = true; break;
    }
    if (!zero) {
      b += " (default ";
      b += f->kind == Kind::String ? goQuote(f->defText) : f->defText;
      b += ")";
    }
    out_ << b << "\n";
  }
}

void FlagSet::usage() const {
  // A custom printer replaces everything below, so the option list appears only if it calls
  // printDefaults itself.
  if (usage_) {
    usage_();
    return;
  }
  out_ << "Usage of " << name_ << ":\n";
  printDefaults();
}

}  // namespace vorn
