// JSON output in the node's reply format (compact; <, >, &, U+2028 and U+2029
// escaped; shortest round-trip numbers) and the shared body-decoding rules.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::json {

// Appends a JSON string literal for s (UTF-8) to out.
void appendString(std::string& out, std::string_view s);
// Appends a number: integers below 1e21 without fraction or exponent,
// otherwise the shortest form that round-trips.
void appendNumber(std::string& out, double v);

// Streaming writer for records whose key order is their field order.
//   Writer w; w.beginObject(); w.key("ok"); w.value(true); w.endObject();
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(int v) { return value(static_cast<int64_t>(v)); }
  Writer& value(int64_t v);
  Writer& value(uint64_t v);
  Writer& value(double v);
  Writer& null();
  // A parsed value; object keys come out in ascending byte order.
  Writer& value(const boost::json::value& v);
  // Already-encoded JSON inserted as is.
  Writer& raw(std::string_view encoded);
  // key(k) then value(v)
  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  bool needComma_ = false;
};

// Encodes a parsed value (map keys sorted), without trailing newline.
std::string encode(const boost::json::value& v);

// Decodes the first JSON value of text; trailing data is ignored. An empty
// (or blank) text fails with "EOF", a cut-off one with "unexpected EOF".
Result<boost::json::value> decodeFirst(std::string_view text);

// A value's type as decoders name it in errors ("cannot unmarshal number").
const char* kindName(const boost::json::value& v);

// Case-insensitive key lookup; the last matching key wins, as when a decoder
// fills a record key by key.
const boost::json::value* findKey(const boost::json::object& obj, std::string_view key);

}  // namespace vorn::json
