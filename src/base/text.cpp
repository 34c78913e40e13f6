#include "base/text.h"

#include <algorithm>
#include <cstdint>

namespace vorn::text {

namespace {
// Decodes the code point at s[i], returns its length (1 on invalid bytes).
size_t decodeRune(std::string_view s, size_t i, char32_t* out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Checks the bounds as well, so a sequence cut off by the end of the text falls through to the
  // one-byte case.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they are refused as lead bytes.
  if ((c & 0xE0) == 0xC0 && c >= 0xC2 && cont(1)) {
    *out = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    return 2;
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    *out = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    return 3;
  }
  if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    *out = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    return 4;
  }
  *out = 0xFFFD;
  return 1;
}

// Takes code points, not bytes: a stray byte 0x85 has been decoded to U+FFFD by then and is not a
// space.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
}  // namespace

// Returns a view into s, empty when s is blank, so the text behind s must outlive the result.
std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t r;
    size_t n = decodeRune(s, b, &r);
    if (!isSpace(r)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Steps back over continuation bytes to find where the last character starts. For "a" followed
    // by C2 A0, st goes from 2 to 1 and the two bytes decode to a no-break space.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80) --st;
    char32_t r;
    size_t n = decodeRune(s, st, &r);
    // The decoded character must end exactly at e; otherwise the tail is malformed and is kept.
    if (st + n != e || !isSpace(r)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

// Changes ASCII letters only, so the bytes of multi-byte characters pass through and the length
// stays the same.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  // The size test comes first because the subtraction would wrap for a suffix longer than s.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Gives nothing when a '%' lacks two hex digits after it, rather than passing it through. The
// result may hold any byte, NUL and invalid UTF-8 included. '+' means a space in query mode alone.
std::optional<std::string> unescape(std::string_view s, bool query_mode) {
  // Most texts have nothing to decode.
  if (s.find('%') == std::string_view::npos && (!query_mode || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && query_mode) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  appendQueryEscaped(out, s);
  return out;
}

// Copies unreserved bytes in runs and writes an escape between them: "a b/c" becomes a+b%2Fc. s
// must not point into out, whose buffer may move as it grows.
void appendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t run = 0;  // start of the pending run of bytes kept as they are
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (unreserved(c)) continue;
    out.append(s, run, i - run);
    run = i + 1;
    if (c == ' ') {
      out.push_back('+');
    } else {
      const char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 3);
    }
  }
  out.append(s, run, s.size() - run);
}

std::string pathEscape(std::string_view s, bool keep_escapes) {
  std::string out;
  out.reserve(s.size() + 8);
  appendPathEscaped(out, s, keep_escapes);
  return out;
}

// Meant for a whole path: '/' stays, while '?' and '#' are escaped and a space becomes %20, not
// '+'. With keep_escapes, a '%' before two hex digits stays too, so "%41%zz" becomes "%41%25zz"
// and text already escaped is not escaped twice.
void appendPathEscaped(std::string& out, std::string_view s, bool keep_escapes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool escape_kept = keep_escapes && c == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0;
    if (escape_kept || unreserved(c) || c == '/' || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=') {
      continue;
    }
    out.append(s, run, i - run);
    run = i + 1;
    const char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(esc, 3);
  }
  out.append(s, run, s.size() - run);
}

// Keeps order and duplicates. Empty parts, parts holding ';' and parts with a malformed escape are
// dropped without an error: "a=1&&b&c=%z" gives a with "1" and b with an empty value.
QueryPairs parseQuery(std::string_view raw) {
  QueryPairs out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto k = unescape(part.substr(0, eq), true);
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string encodeQuerySorted(const QueryPairs& pairs) {
  std::string out;
  appendQuerySorted(out, pairs);
  return out;
}

void appendQuerySorted(std::string& out, const QueryPairs& pairs) { appendQuerySorted(out, pairs, QueryEdit{}); }

void appendQuerySorted(std::string& out, const QueryPairs& pairs, const QueryEdit& edit) {
  using Pair = std::pair<std::string_view, std::string_view>;
  std::vector<Pair> v;
  v.reserve(pairs.size() + 1);
  size_t size = 0;
  bool set = !edit.set.empty();
  for (auto& [k, val] : pairs) {
    if ((!edit.drop.empty() && k == edit.drop) || (set && k == edit.set)) continue;
    v.emplace_back(k, val);
    size += k.size() + val.size() + 2;
  }
  if (set) {
    v.emplace_back(edit.set, edit.value);
    size += edit.set.size() + edit.value.size() + 2;
  }
  std::stable_sort(v.begin(), v.end(), [](const Pair& a, const Pair& b) { return a.first < b.first; });
  out.reserve(out.size() + size + size / 4);
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back('&');
    appendQueryEscaped(out, v[i].first);
    out.push_back('=');
    appendQueryEscaped(out, v[i].second);
  }
}

// Must give the same result as parsing and encoding would: "b=2&a&b=1" becomes "a=&b=2&b=1" either
// way.
std::string encodeQuerySorted(std::string_view raw) {
  // Pairs of unreserved bytes around at most one "=" decode and encode to
  // themselves, so they are sorted and joined as they came. Anything else
  // (escapes, "+", other bytes, many pairs) takes the general way.
  struct Plain {
    std::string_view key, text;
  };
  constexpr size_t kMax = 16;
  Plain parts[kMax];
  size_t n = 0;
  size_t size = 0;
  for (std::string_view rest = raw; !rest.empty();) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = std::string_view::npos;
    for (size_t i = 0; i < part.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(part[i]);
      if (unreserved(c)) continue;
      // A second '=' would have to be escaped, and a ';' makes parseQuery drop the part, so both
      // leave the short way; the whole of raw is then handled afresh.
      if (c != '=' || eq != std::string_view::npos) return encodeQuerySorted(parseQuery(raw));
      eq = i;
    }
    // Reached with a 17th non-empty part, before it could be written past the array.
    if (n == kMax) return encodeQuerySorted(parseQuery(raw));
    parts[n++] = {part.substr(0, eq), part};
    size += part.size() + 2;
  }
  // Insertion sort: stable, and the lists are short.
  for (size_t i = 1; i < n; ++i) {
    Plain p = parts[i];
    size_t j = i;
    for (; j > 0 && p.key < parts[j - 1].key; --j) parts[j] = parts[j - 1];
    parts[j] = p;
  }
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back('&');
    out += parts[i].text;
    // Equal sizes mean the part had no '=', which the general way would have added; "b=" has a key
    // of 1 byte in a text of 2 and gets none.
    if (parts[i].key.size() == parts[i].text.size()) out.push_back('=');
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += decodeRune(s, i, &r);
    ++n;
  }
  return n;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none:
// overlong forms, surrogates and code points past U+10FFFF are not text.
size_t utf8Seq(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length; a continuation byte or a lead from 0xF8 up
  // gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  bool ok = n > 0 && i + n <= s.size();
  for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  if (ok && n > 1) {
    // The mask keeps the lead byte's payload, 0x0F for n = 3. E2 82 AC goes from 0x2 through 0x82
    // to 0x20AC.
    uint32_t cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // Smallest code point that needs n bytes, indexed by n. E0 80 AF decodes to 0x2F, below 0x800,
    // and is refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = cp >= kMin[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
  }
  return ok ? n : 0;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Seq(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Seq(s, i);
    if (n == 0) {
      // Writes U+FFFD for one byte and tries again at the next, so a 3-byte character cut to 2
      // bytes yields two marks, and the output can be longer than the input.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace vorn::text
