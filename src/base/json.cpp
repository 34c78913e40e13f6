/*
 * Builds compact JSON text and reads JSON into Boost.JSON values. A Writer appends to one string,
 * sending strings through appendString and doubles through appendNumber; its flag needComma_ tells
 * the next element whether a comma must come first. encode runs a parsed value through a Writer,
 * which calls itself for nested values. The Writer does not check nesting, so callers must pair
 * each begin with its end and follow each key with a value. decodeFirst and findKey serve the
 * reading side.
 */
#include "base/json.h"

#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace vorn::json {

// Works byte by byte: apart from the escaped ASCII bytes and the two separators, input is copied
// as it is, so s must already be valid UTF-8 for the output to be.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    // U+2028 / U+2029 are E2 80 A8 / E2 80 A9
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
}

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {  // not representable in JSON
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is kept out of the exponent form, as it would otherwise count as below 1e-6.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // e-07 -> e-7, as other JSON encoders print it
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    // to_chars writes at least two exponent digits. In "1.5e-07" the part from 'e' on is 4 long
    // with a '0' after the sign, so that zero goes and "1.5e-7" remains; "1e+21" stays as it is.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() - e == 4) s.erase(e + 2, 1);
    out += s;
    return;
  }
  // Shortest round-trip digits, laid out in fixed notation (so 1.2345678901234567e19
  // prints as 12345678901234567000, not with the binary value's extra digits).
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  // exp is the power of ten of the first digit. 1234.5 is "1.2345e+03", giving digits "12345" and
  // exp 3.
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  if (neg) out.push_back('-');
  int n = static_cast<int>(digits.size());
  // The point falls at or after the last digit: 1200 has digits "12" and exp 3, so 3 - 1 = 2 zeros
  // follow.
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    // The point falls inside the digits: "12345" with exp 3 splits after 4 digits into 1234.5.
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    // The value is below 1: 0.001 has digit "1" and exp -3, so 2 zeros stand between the point and
    // the digit.
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

// Writes the comma owed by the element before and clears the debt. Values and closing brackets set
// the flag again; an opening bracket or a key leaves it clear, so the first member and the value
// after a key get no comma.
void Writer::sep() {
  if (needComma_) out_.push_back(',');
  needComma_ = false;
}

Writer& Writer::beginObject() {
  sep();
  out_.push_back('{');
  return *this;
}
// Does not call sep(), so no comma lands before the bracket; the closed object then counts as a
// finished element of whatever encloses it.
Writer& Writer::endObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}
Writer& Writer::beginArray() {
  sep();
  out_.push_back('[');
  return *this;
}
Writer& Writer::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}
Writer& Writer::key(std::string_view k) {
  sep();
  appendString(out_, k);
  out_.push_back(':');
  return *this;
}
Writer& Writer::value(std::string_view s) {
  sep();
  appendString(out_, s);
  needComma_ = true;
  return *this;
}
Writer& Writer::value(bool b) {
  sep();
  out_ += b ? "true" : "false";
  needComma_ = true;
  return *this;
}
Writer& Writer::value(int64_t v) {
  sep();
  out_ += std::to_string(v);
  needComma_ = true;
  return *this;
}
Writer& Writer::value(uint64_t v) {
  sep();
  out_ += std::to_string(v);
  needComma_ = true;
  return *this;
}
Writer& Writer::value(double v) {
  sep();
  appendNumber(out_, v);
  needComma_ = true;
  return *this;
}
Writer& Writer::null() {
  sep();
  out_ += "null";
  needComma_ = true;
  return *this;
}
// The text is not checked, and must be exactly one JSON value for the commas around it to be
// right.
Writer& Writer::raw(std::string_view encoded) {
  sep();
  out_ += encoded;
  needComma_ = true;
  return *this;
}

Writer& Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return null();
    case boost::json::kind::bool_: return value(v.get_bool());
    // Parsed integers are printed as doubles, so beyond 2^53 they take the nearest double:
    // 9007199254740993 comes out as 9007199254740992. The int64_t and uint64_t overloads print all
    // digits.
    case boost::json::kind::int64: return value(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64: return value(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: return value(v.get_double());
    case boost::json::kind::string: return value(std::string_view(v.get_string()));
    case boost::json::kind::array:
      beginArray();
      for (const auto& e : v.get_array()) value(e);
      return endArray();
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      // Sorts pointers to the members, which leaves the parsed object untouched and copies no
      // values.
      std::vector<const boost::json::key_value_pair*> kv;
      kv.reserve(o.size());
      for (const auto& p : o) kv.push_back(&p);
      std::stable_sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      beginObject();
      for (auto* p : kv) {
        key(p->key());
        value(p->value());
      }
      return endObject();
    }
  }
  return *this;
}

std::string encode(const boost::json::value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

Result<boost::json::value> decodeFirst(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  // Blank text is told apart here, before the parser could report it as merely incomplete.
  if (i == text.size()) return Error("EOF");
  boost::json::stream_parser p;
  boost::system::error_code ec;
  // write_some stops after the first complete value instead of failing on what follows it, which
  // is how trailing data gets ignored.
  size_t used = p.write_some(text.data() + i, text.size() - i, ec);
  (void)used;
  if (ec) return Error(ec.message());
  if (!p.done()) {
    // A bare number such as 12 is not done at the end of the input, since more digits could
    // follow; finish() settles it. A text cut off inside a string or object fails here.
    p.finish(ec);
    if (ec || !p.done()) return Error("unexpected EOF");
  }
  return p.release();
}

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// Folds ASCII letters only; other bytes must match exactly. With members "ID" then "id", a lookup
// of either gives the second. The pointer leads into obj and is good only while obj lives
// unchanged; null means no match.
const boost::json::value* findKey(const boost::json::object& obj, std::string_view key) {
  auto eq = [&](std::string_view k) {
    if (k.size() != key.size()) return false;
    for (size_t i = 0; i < k.size(); ++i) {
      char a = k[i], b = key[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      if (a != b) return false;
    }
    return true;
  };
  // Later keys overwrite earlier ones when a decoder fills a record.
  const boost::json::value* found = nullptr;
  for (const auto& p : obj)
    if (eq(p.key())) found = &p.value();
  return found;
}

}  // namespace vorn::json
