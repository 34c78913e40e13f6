/*
 * Turns nanosecond counts into text and back, and rounds them. Formatting fills a fixed buffer
 * from its right end, smallest unit first, so each helper takes the write position and returns the
 * new one. Parsing adds up number-and-unit pairs as an unsigned magnitude that is kept within the
 * int64 range, and applies the sign last.
 */
#include "base/duration.h"

#include <limits>

namespace vorn {

namespace {

// Writes v / 10^prec with trailing zeros (and a bare ".") dropped, into the
// tail of buf ending at w; returns the new w and v / 10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* nv) {
  // Stays false through the trailing zeros, so 1500 with prec 3 writes only "5", then the dot, and
  // leaves 1 for fmtInt.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *nv = v;
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating the smallest int64 directly would overflow, so one is added before the negation and
  // given back afterwards in unsigned arithmetic: -5 becomes 4 + 1.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  // Below one second a single unit is used, chosen so that the whole part is not zero: 1500 ns
  // prints as "1.5µs".
  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µs": write the two UTF-8 bytes of U+00B5 before 's'
      buf[w] = static_cast<char>(0xB5);
      w--;
      buf[w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, &u);
    w = fmtInt(buf, w, u);
  } else {
    w--;
    buf[w] = 's';
    // Nine digits split off the nanoseconds and leave whole seconds in u. For 3661.5 s this writes
    // "1.5s", then "1m", then "1h", giving "1h1m1.5s". Once there are hours the minutes are
    // written even when zero, as in "720h0m0s".
    w = fmtFrac(buf, w, u, 9, &u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      w--;
      buf[w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        w--;
        buf[w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// One pass over the text with its overflow checks inline; split into steps
// it would only pass the same cursor and sums around.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  std::string_view orig = s;
  (void)orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also after a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    // integer part
    uint64_t v = 0;
    size_t i = 0;
    bool pre = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, so v cannot pass kMax or wrap.
      if (v > (kMax - (s[i] - '0')) / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      pre = true;
    }
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      bool overflow = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits that no longer fit are read past but not used; they cost precision, not
        // validity. scale grows only together with f, so f / scale stays the right fraction.
        if (!overflow) {
          if (f > (kMax - (s[i] - '0')) / 10) {
            overflow = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
        post = true;
      }
    }
    if (!pre && !post) return std::nullopt;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The unit runs up to the next digit or dot, which is how "1h30m" splits into "1h" and "30m".
    if (u == 0) return std::nullopt;  // missing unit
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return std::nullopt;
    if (v > kMax / mult) return std::nullopt;
    v *= mult;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so half of 3600 s is added to the whole hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) return std::nullopt;
    }
    total += v;
    // Both addends are at most kMax, so the unsigned sum cannot wrap before this test.
    if (total > kMax) return std::nullopt;
  }
  int64_t r = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -r : r);
}

// The remainder r is made positive for negative d, so both signs share the same half test. With m
// = 1 s, 1.5 s becomes 2 s and -1.5 s becomes -2 s. A step of zero or less returns d unchanged.
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  if (m.count() <= 0) return d;
  int64_t r = d.count() % m.count();
  if (d.count() < 0) {
    r = -r;
    if (r + r < m.count()) return d + std::chrono::nanoseconds(r);
    return d - m + std::chrono::nanoseconds(r);
  }
  if (r + r < m.count()) return d - std::chrono::nanoseconds(r);
  return d + m - std::chrono::nanoseconds(r);
}

}  // namespace vorn
