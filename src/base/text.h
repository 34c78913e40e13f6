// Small text helpers shared by the units.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::text {

std::string_view trim(std::string_view s);  // ASCII and Unicode white space as Go's TrimSpace
std::string lower(std::string_view s);      // ASCII lower-casing
bool has_prefix(std::string_view s, std::string_view p);
bool has_suffix(std::string_view s, std::string_view p);

// Percent-decoding. In query mode "+" becomes a space. nullopt on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool query_mode);
// Query component: letters, digits, "-_.~" stay; space is "+"; other bytes %XX.
std::string query_escape(std::string_view s);
// Path escaping as for a URL path: keeps unreserved, sub-delims, ":", "@", "/".
// With keep_escapes, a "%" followed by two hex digits is left as it is, so an
// already-escaped path passes unchanged.
std::string path_escape(std::string_view s, bool keep_escapes = false);
// path_escape appended to out.
void append_path_escaped(std::string& out, std::string_view s, bool keep_escapes = false);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Parses a raw query into decoded pairs in order; pairs that do not decode
// (or contain ";") are skipped.
QueryPairs parse_query(std::string_view raw);
// Encodes pairs sorted by key (stable for repeated keys), "k=v&k2=v2".
std::string encode_query_sorted(const QueryPairs& pairs);
// encode_query_sorted(parse_query(raw)), without decoding pairs that need no
// escaping either way.
std::string encode_query_sorted(std::string_view raw);

// Number of UTF-8 code points.
size_t rune_count(std::string_view s);

// Whether s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// Text made valid UTF-8: each byte that does not belong to a well-formed
// sequence (such as a character split by a byte cut) becomes U+FFFD.
std::string valid_utf8(std::string_view s);

}  // namespace vorn::text
