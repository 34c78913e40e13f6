// Reading keys of decoded upstream JSON objects as text or integers.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// A string unchanged; a number as its whole-number part; true/false as
// words; anything else (or a missing key) as empty text.
std::string strField(const boost::json::object& obj, std::string_view key);
// A number's whole-number part; a decimal-integer string; else def.
int64_t intField(const boost::json::object& obj, std::string_view key, int64_t def);

}  // namespace vorn
