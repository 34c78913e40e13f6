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
bool hasPrefix(std::string_view s, std::string_view p);
bool hasSuffix(std::string_view s, std::string_view p);

// Percent-decoding. In query mode "+" becomes a space. nullopt on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool query_mode);
// Query component: letters, digits, "-_.~" stay; space is "+"; other bytes %XX.
std::string queryEscape(std::string_view s);
void appendQueryEscaped(std::string& out, std::string_view s);
// Path escaping as for a URL path: keeps unreserved, sub-delims, ":", "@", "/".
// With keep_escapes, a "%" followed by two hex digits is left as it is, so an
// already-escaped path passes unchanged.
std::string pathEscape(std::string_view s, bool keep_escapes = false);
// pathEscape appended to out.
void appendPathEscaped(std::string& out, std::string_view s, bool keep_escapes = false);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Parses a raw query into decoded pairs in order; pairs that do not decode
// (or contain ";") are skipped.
QueryPairs parseQuery(std::string_view raw);
// Encodes pairs sorted by key (stable for repeated keys), "k=v&k2=v2".
std::string encodeQuerySorted(const QueryPairs& pairs);
void appendQuerySorted(std::string& out, const QueryPairs& pairs);
// A change made while encoding: the pairs of key drop and of key set left
// out, and the one pair set=value sorted in among the rest.
struct QueryEdit {
  std::string_view drop;
  std::string_view set;
  std::string_view value;
};
void appendQuerySorted(std::string& out, const QueryPairs& pairs, const QueryEdit& edit);
// encodeQuerySorted(parseQuery(raw)), without decoding pairs that need no
// escaping either way.
std::string encodeQuerySorted(std::string_view raw);

// Number of UTF-8 code points.
size_t runeCount(std::string_view s);

// Whether s is well-formed UTF-8.
bool isValidUtf8(std::string_view s);
// Text made valid UTF-8: each byte that does not belong to a well-formed
// sequence (such as a character split by a byte cut) becomes U+FFFD.
std::string validUtf8(std::string_view s);

}  // namespace vorn::text
