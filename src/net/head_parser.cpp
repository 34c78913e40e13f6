// Over 500 lines on purpose: the HTTP/1.1 head and chunk grammar is one state
// machine whose scanning helpers must stay inline beside the loops that call
// them; the fuzz target and the oracle test treat it as one unit.
#include "net/internal/head_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vorn::net::detail {

namespace {

namespace http = boost::beast::http;
using error_code = boost::system::error_code;

// A folded value longer than this is refused (header_limit), as Beast does.
constexpr size_t kMaxFolded = 4096;
// Names up to this length are made canonical on the stack while scanned.
constexpr size_t kKeyBuf = 64;

constexpr bool isTchar(unsigned c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~"))
    if (c == static_cast<unsigned char>(t)) return true;
  return false;
}

struct Tables {
  // Field-name bytes in canonical form, 0 for a byte that is no token
  // character; [1] for the first byte and the byte after '-'.
  std::array<std::array<char, 256>, 2> name{};
  std::array<bool, 256> token{};
  std::array<bool, 256> target{};  // visible ASCII and obs-text
  std::array<bool, 256> text{};    // field values, reason phrases: also SP and HTAB
  std::array<signed char, 256> hex{};
};

constexpr Tables makeTables() {
  Tables t;
  for (unsigned c = 0; c < 256; ++c) {
    t.token[c] = isTchar(c);
    if (t.token[c]) {
      char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      char upper = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      t.name[0][c] = lower;
      t.name[1][c] = upper;
    }
    t.target[c] = (c > 0x20 && c < 0x7f) || c >= 0x80;
    t.text[c] = t.target[c] || c == ' ' || c == '\t';
    t.hex[c] = c >= '0' && c <= '9' ? static_cast<signed char>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                      : -1;
  }
  return t;
}

constexpr Tables kT = makeTables();

inline unsigned char uc(char c) { return static_cast<unsigned char>(c); }
inline bool isWs(char c) { return c == ' ' || c == '\t'; }

// The first byte from p that is not text (a control character other than
// HTAB), or last. Values are most of a head's bytes: 16 at a time.
inline const char* skipText(const char* p, const char* last) {
#ifdef __SSE2__
  const __m128i below = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f), tab = _mm_set1_epi8('\t');
  while (last - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i ctl = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, below), v), _mm_cmpeq_epi8(v, del));
    ctl = _mm_andnot_si128(_mm_cmpeq_epi8(v, tab), ctl);
    if (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(ctl))) return p + __builtin_ctz(m);
    p += 16;
  }
#endif
  while (p < last && kT.text[uc(*p)]) ++p;
  return p;
}

constexpr size_t kNoShortName = ~size_t{0};

// Most names end within the next 16 bytes: the ':' found and the name made
// canonical 16 bytes at a time. Returns the length up to the first byte that
// is no token character (the ':' when all is well), or kNoShortName when
// the ':' is not within reach.
inline size_t canonicalShortName(const char* p, const char* last, char* key) {
#ifdef __SSE2__
  if (last - p < 16) return kNoShortName;
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  unsigned colon = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
  if (!colon) return kNoShortName;
  auto in = [&](char lo, char hi) {  // signed compares: obs-text is in no range
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(hi + 1)), v));
  };
  auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  // Token characters: visible ASCII but the separators.
  __m128i sep = _mm_or_si128(_mm_or_si128(_mm_or_si128(is('"'), is(',')), _mm_or_si128(is('/'), is('{'))),
                             _mm_or_si128(_mm_or_si128(is('}'), in('(', ')')), _mm_or_si128(in(':', '@'), in('[', ']'))));
  unsigned bad = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(sep, in('!', '~')))) ^ 0xffffu;
  size_t len = static_cast<size_t>(__builtin_ctz(colon));
  if (unsigned before = bad & ((1u << len) - 1)) return static_cast<size_t>(__builtin_ctz(before));
  // Word starts: the first byte and each byte after '-'.
  __m128i start = _mm_or_si128(_mm_slli_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')), 1),
                               _mm_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  __m128i case_bit = _mm_set1_epi8(0x20);
  v = _mm_add_epi8(v, _mm_and_si128(_mm_andnot_si128(start, in('A', 'Z')), case_bit));
  v = _mm_sub_epi8(v, _mm_and_si128(_mm_and_si128(start, in('a', 'z')), case_bit));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(key), v);
  return len;
#else
  (void)p, (void)last, (void)key;
  return kNoShortName;
#endif
}

// Scans text up to its CRLF: text_end is where the text stops, p goes past
// the CRLF. bad_value: a control character other than HTAB.
inline error_code scanLine(const char*& p, const char* last, const char*& text_end) {
  p = skipText(p, last);
  if (p >= last) return http::error::need_more;
  if (*p != '\r') return http::error::bad_value;
  if (p + 1 >= last) return http::error::need_more;
  if (p[1] != '\n') return http::error::bad_line_ending;
  text_end = p;
  p += 2;
  return {};
}

inline const char* trimBack(const char* end, const char* first) {
  while (end != first && isWs(end[-1])) --end;
  return end;
}

// The end of "\r\n\r\n" at or after p, or null.
const char* findEom(const char* p, const char* last) {
  while (last - p >= 4) {
    auto lf = static_cast<const char*>(std::memchr(p + 3, '\n', static_cast<size_t>(last - p - 3)));
    if (!lf) return nullptr;
    if (lf[-1] == '\r' && lf[-2] == '\n' && lf[-3] == '\r') return lf + 1;
    p = lf - 2;
  }
  return nullptr;
}

// A CRLF-terminated line from p: its end past the LF, or null.
// bad_line_ending: a CR not followed by LF.
const char* findEol(const char* p, const char* last, error_code& ec) {
  ec = {};
  auto cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(last - p)));
  if (!cr || cr + 1 == last) return nullptr;
  if (cr[1] != '\n') {
    ec = http::error::bad_line_ending;
    return nullptr;
  }
  return cr + 2;
}

bool parseHex(const char*& p, std::uint64_t& v) {
  int d = kT.hex[uc(*p)];
  if (d < 0) return false;
  std::uint64_t x = 0;
  do {
    if (x > (std::numeric_limits<std::uint64_t>::max() >> 4)) return false;
    x = (x << 4) | static_cast<unsigned>(d);
    d = kT.hex[uc(*++p)];
  } while (d >= 0);
  v = x;
  return true;
}

bool parseDec(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  std::uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (x > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    x = x * 10 + d;
  }
  v = x;
  return true;
}

// Walks a comma list of tokens with optional whitespace and empty
// elements; f(token) per token. Returns false at anything else (the tokens
// before it were seen).
template <class F>
bool forEachToken(std::string_view s, F&& f) {
  const char* p = s.data();
  const char* end = p + s.size();
  bool need_comma = false;
  while (true) {
    while (p != end && isWs(*p)) ++p;
    if (p == end) return true;
    if (kT.token[uc(*p)]) {
      if (need_comma) return false;
      const char* t = p;
      while (++p != end && kT.token[uc(*p)]) {
      }
      f(std::string_view(t, static_cast<size_t>(p - t)));
      need_comma = true;
    } else if (*p == ',') {
      need_comma = false;
      ++p;
    } else {
      return false;
    }
  }
}

// Chunk extensions from p up to the chunk line's CRLF, as Beast reads them:
// p stops at the first byte that cannot continue them. A quoted string may
// run past the line (then the caller sees p beyond it).
error_code parseChunkExtensions(const char*& it, const char* last) {
  auto need_more = [] { return error_code(http::error::need_more); };
  auto bad = [] { return error_code(http::error::bad_chunk_extension); };
  while (true) {
    if (it == last) return need_more();
    if (!isWs(*it) && *it != ';') return {};
    while (isWs(*it))
      if (++it == last) return need_more();
    if (*it != ';') return bad();
    bool again = true;
    while (again) {  // one ';' name [= value]; a ';' right after the name starts the next
      again = false;
      ++it;  // ';'
      for (;; ++it) {
        if (it == last) return need_more();
        if (!isWs(*it)) break;
      }
      if (!kT.token[uc(*it)]) return bad();
      while (true) {
        if (++it == last) return need_more();
        if (!kT.token[uc(*it)]) break;
      }
      bool bws = false;
      if (isWs(*it)) {
        bws = true;
        while (true) {
          if (++it == last) return need_more();
          if (!isWs(*it)) break;
        }
      }
      if (*it == ';') {
        again = true;
        continue;
      }
      if (*it != '=') return bws ? bad() : error_code{};
      ++it;
      for (;; ++it) {
        if (it == last) return need_more();
        if (!isWs(*it)) break;
      }
      if (*it != '"') {
        if (!kT.token[uc(*it)]) return bad();
        while (true) {
          if (++it == last) return need_more();
          if (!kT.token[uc(*it)]) break;
        }
      } else {
        while (true) {
          if (++it == last) return need_more();
          if (*it == '"') break;
          if (*it == '\\' && ++it == last) return need_more();
        }
        ++it;
      }
    }
  }
}

}  // namespace

bool HeadParserCore::keep_alive() const {
  if (flags_ & kHttp11) {
    if (flags_ & kConnClose) return false;
  } else if (!(flags_ & kConnKeepAlive)) {
    return false;
  }
  return (flags_ & kNeedEof) == 0;
}

// The body states in one switch, kept whole: it is the per-byte loop of
// every relayed body, and each state hands over to the next in place.
size_t HeadParserCore::put(asio::const_buffer buffer, error_code& ec) {
  auto p0 = static_cast<const char*>(buffer.data());
  size_t n = buffer.size();
  ec = {};
  switch (state_) {
    case State::complete:
      ec = http::error::stale_parser;
      return 0;
    case State::nothing_yet:
      if (n == 0) {
        ec = http::error::need_more;
        return 0;
      }
      state_ = State::head;
      [[fallthrough]];
    case State::head:
      return putHead(p0, n, ec);
    default:
      break;
  }

  if (n == 0) {
    if (state_ == State::chunk_header) ec = http::error::need_more;
    else if (!bodyData) ec = http::error::need_buffer;
    return 0;
  }
  // Body: as far as the input and the caller's buffer go.
  const char* p = p0;
  const char* end = p0 + n;
  size_t delivered = bodySize;
  while (p < end && !ec) {
    switch (state_) {
      case State::body:
        take(p, static_cast<size_t>(end - p), len_, ec);
        if (!ec && len_ == 0) state_ = State::complete;
        break;
      case State::body_to_eof: {
        // Counted as taken: Beast counts what it is offered, so bytes that
        // did not fit the reader's room counted again on the next call.
        size_t avail = static_cast<size_t>(end - p);
        if (bodyLimit_ && avail > *bodyLimit_) {
          ec = http::error::body_limit;
          break;
        }
        std::uint64_t left = avail;
        take(p, avail, left, ec);
        if (bodyLimit_) *bodyLimit_ -= avail - left;
        break;
      }
      case State::chunk_header:
        ec = parseChunkHeader(p, static_cast<size_t>(end - p));
        break;
      case State::chunk_body:
        take(p, static_cast<size_t>(end - p), len_, ec);
        if (!ec && len_ == 0) state_ = State::chunk_header;
        break;
      default:
        break;
    }
    if (state_ == State::complete) break;
  }
  // Progress made before an incomplete chunk line: the reader hears of it
  // now, not after the next read.
  if (ec == http::error::need_more && (p != p0 || bodySize != delivered)) ec = {};
  return static_cast<size_t>(p - p0);
}

void HeadParserCore::take(const char*& p, size_t avail, std::uint64_t& left, error_code& ec) {
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, avail));
  if (!bodyData) {
    ec = http::error::need_buffer;
    return;
  }
  size_t n = std::min(want, bodySize);
  if (n > 0) std::memcpy(bodyData, p, n);
  bodyData += n;
  bodySize -= n;
  p += n;
  left -= n;
  if (n < want) ec = http::error::need_buffer;
}

void HeadParserCore::put_eof(error_code& ec) {
  ec = {};
  if (state_ == State::nothing_yet || state_ == State::head) {
    ec = http::error::partial_message;
    return;
  }
  if (flags_ & (kContentLength | kChunked)) {
    if (state_ != State::complete) ec = http::error::partial_message;
    return;
  }
  state_ = State::complete;
}

// ---- head

size_t HeadParserCore::putHead(const char* data, size_t n, error_code& ec) {
  if (waiting_) {
    // Parse again only once the end of the head is in, or there is so much
    // that the head cannot fit its limit: each byte is searched once.
    if (n < resume_ + 4) {
      ec = http::error::need_more;
      return 0;
    }
    if (!findEom(data + resume_, data + n) && n < bound_) {
      resume_ = n - 3;
      ec = http::error::need_more;
      return 0;
    }
  }
  flags_ &= kSkipBody;
  fields.clear();
  bound_ = headerLimit_;
  const char* p = data;
  ec = parseHead(p, data + n);
  if (ec == http::error::need_more) {
    waiting_ = n >= 3;
    resume_ = waiting_ ? n - 3 : 0;
    return 0;
  }
  waiting_ = false;
  resume_ = 0;
  if (ec) return 0;
  ec = finishHead();
  return static_cast<size_t>(p - data);
}

HeadParserCore::error_code HeadParserCore::parseHead(const char*& p, const char* end) {
  const char* begin = p;
  size_t n = static_cast<size_t>(end - p);
  error_code ec = request_ ? parseRequestLine(p, p + std::min<size_t>(headerLimit_, n))
                           : parseStatusLine(p, p + std::min<size_t>(headerLimit_, n));
  if (ec == http::error::need_more && n >= headerLimit_) return http::error::header_limit;
  if (ec) return ec;
  // As with Beast the fields have a limit of their own, counted from the end
  // of the start line.
  bound_ = static_cast<size_t>(p - begin) + headerLimit_;
  n = static_cast<size_t>(end - p);
  ec = parseFields(p, p + std::min<size_t>(headerLimit_, n));
  if (ec == http::error::need_more && n >= headerLimit_) return http::error::header_limit;
  return ec;
}

namespace {
// "HTTP/x.y": 10 or 11; p moves past it.
error_code parseVersion(const char*& p, const char* last, unsigned& v) {
  if (last - p < 8) return http::error::need_more;
  if (std::memcmp(p, "HTTP/", 5) != 0 || p[5] < '0' || p[5] > '9' || p[6] != '.' || p[7] < '0' || p[7] > '9')
    return http::error::bad_version;
  v = static_cast<unsigned>(10 * (p[5] - '0') + (p[7] - '0'));
  p += 8;
  if (v < 10 || v > 11) return http::error::bad_version;
  return {};
}
}  // namespace

HeadParserCore::error_code HeadParserCore::parseRequestLine(const char*& in, const char* last) {
  const char* p = in;
  const char* m = p;
  while (true) {
    if (p >= last) return http::error::need_more;
    if (!kT.token[uc(*p)]) break;
    ++p;
  }
  if (*p != ' ' || p == m) return http::error::bad_method;
  const char* m_end = p++;
  const char* t = p;
  while (true) {
    if (p >= last) return http::error::need_more;
    if (!kT.target[uc(*p)]) break;
    ++p;
  }
  if (*p != ' ' || p == t) return http::error::bad_target;
  const char* t_end = p++;
  unsigned v = 0;
  if (auto ec = parseVersion(p, last, v)) return ec;
  if (last - p < 2) return http::error::need_more;
  if (p[0] != '\r' || p[1] != '\n') return http::error::bad_version;
  method.assign(m, m_end);
  target.assign(t, t_end);
  version = v;
  if (v >= 11) flags_ |= kHttp11;
  in = p + 2;
  return {};
}

HeadParserCore::error_code HeadParserCore::parseStatusLine(const char*& in, const char* last) {
  const char* p = in;
  unsigned v = 0;
  if (auto ec = parseVersion(p, last, v)) return ec;
  if (p >= last) return http::error::need_more;
  if (*p++ != ' ') return http::error::bad_version;
  if (last - p < 4) return http::error::need_more;
  for (int i = 0; i < 3; ++i)
    if (p[i] < '0' || p[i] > '9') return http::error::bad_status;
  if (p[3] != ' ') return http::error::bad_status;
  int code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  p += 4;
  const char* text_end = nullptr;
  auto ec = scanLine(p, last, text_end);
  if (ec == http::error::bad_value) return http::error::bad_reason;
  if (ec) return ec;
  status = code;
  version = v;
  if (v >= 11) flags_ |= kHttp11;
  in = p;
  return {};
}

// Field lines up to and past the empty line; the head's and a trailer's.
HeadParserCore::error_code HeadParserCore::parseFields(const char*& in, const char* last) {
  const char* p = in;
  if (fields.empty()) fields.reserve(8);
  while (true) {
    if (last - p < 2) return http::error::need_more;
    if (*p == '\r') {
      if (p[1] != '\n') return http::error::bad_line_ending;
      in = p + 2;
      return {};
    }
    // Name, canonical while scanned: "content-type" -> "Content-Type".
    const char* name = p;
    char key[kKeyBuf];
    size_t short_len = canonicalShortName(p, last, key);
    if (short_len != kNoShortName) {
      p += short_len;
    } else {
      const char* short_end = last - p > static_cast<std::ptrdiff_t>(kKeyBuf) ? p + kKeyBuf : last;
      const char* canon = kT.name[1].data();
      for (size_t i = 0;; ++i) {
        unsigned char c = uc(*p);
        char k = canon[c];
        if (!k) break;
        key[i] = k;
        canon = kT.name[c == '-'].data();
        if (++p == short_end) break;
      }
      if (p == short_end) {  // a long name, or the end of the input
        while (p < last && kT.token[uc(*p)]) ++p;
        if (p >= last) return http::error::need_more;
      }
    }
    if (*p != ':' || p == name) return http::error::bad_field;
    size_t kn = static_cast<size_t>(p - name);
    std::string_view name_sv(name, kn);
    ++p;  // ':'
    while (true) {
      if (p >= last) return http::error::need_more;
      if (!isWs(*p)) break;
      ++p;
    }
    const char* first = p;
    const char* text_end = nullptr;
    if (auto ec = scanLine(p, last, text_end)) return ec;
    // One byte past the CRLF tells whether the value goes on (obs-fold).
    if (p >= last) return http::error::need_more;
    text_end = trimBack(text_end, first);
    std::string_view value(first, static_cast<size_t>(text_end - first));
    if (isWs(*p)) {
      if (auto ec = parseFolded(p, last, first, text_end)) return ec;
      value = fold_;
    }
    bool fits = kn <= kKeyBuf;
    if (auto ec = onField(fits ? std::string_view(key, kn) : name_sv, fits, value)) return ec;
    in = p;
  }
}

// Continuation lines of a value: non-empty pieces joined by one space, as
// Beast joins them. p is at the whitespace that starts the first one.
HeadParserCore::error_code HeadParserCore::parseFolded(const char*& p, const char* last, const char* first,
                                                          const char* text_end) {
  fold_.clear();
  bool joined = false;
  while (true) {
    bool more = isWs(*p);
    size_t len = static_cast<size_t>(text_end - first);
    if (len > 0 && joined) {
      if (fold_.size() + 1 + len > kMaxFolded) return http::error::header_limit;
      fold_.push_back(' ');
      fold_.append(first, text_end);
    } else if (len > 0 && more) {
      if (len > kMaxFolded) return http::error::header_limit;
      fold_.assign(first, text_end);
      joined = true;
    }
    if (!more) break;
    ++p;
    while (true) {
      if (p >= last) return http::error::need_more;
      if (!isWs(*p)) break;
      ++p;
    }
    first = p;
    if (auto ec = scanLine(p, last, text_end)) return ec;
    if (p >= last) return http::error::need_more;
    text_end = trimBack(text_end, first);
  }
  // Only empty lines before the last piece: that piece alone, unlimited.
  if (!joined) fold_.assign(first, text_end);
  return {};
}

HeadParserCore::error_code HeadParserCore::onField(std::string_view key, bool canonical, std::string_view value) {
  // The canonical form of a name is unique, so exact comparison suffices.
  if (canonical) {
    switch (key.size()) {
      case 10:
        if (key == "Connection") {
          if (auto ec = onConnection(value)) return ec;
        }
        break;
      case 14:
        if (key == "Content-Length") {
          if (auto ec = onContentLength(value)) return ec;
        }
        break;
      case 16:
        if (key == "Proxy-Connection") {
          if (auto ec = onConnection(value)) return ec;
        }
        break;
      case 17:
        if (key == "Transfer-Encoding") {
          if (auto ec = onTransferEncoding(value)) return ec;
        }
        break;
      default:
        break;
    }
    fields.addCanonical(key, std::string(value));
  } else {
    fields.add(key, std::string(value));
  }
  return {};
}

HeadParserCore::error_code HeadParserCore::onConnection(std::string_view value) {
  if (iequals(value, "keep-alive")) {  // the usual values, without walking a list
    flags_ |= kConnKeepAlive;
    return {};
  }
  if (iequals(value, "close")) {
    flags_ |= kConnClose;
    return {};
  }
  unsigned f = 0;
  bool ok = forEachToken(value, [&](std::string_view t) {
    if (iequals(t, "close")) f |= kConnClose;
    else if (iequals(t, "keep-alive")) f |= kConnKeepAlive;
  });
  if (!ok) return http::error::bad_value;
  flags_ |= f;
  return {};
}

HeadParserCore::error_code HeadParserCore::onContentLength(std::string_view value) {
  if (flags_ & kChunked) return http::error::bad_content_length;
  std::uint64_t v;
  if (parseDec(value, v)) {  // the usual value: one number
    if ((flags_ & kContentLength) && v != len0_) return http::error::multiple_content_length;
    len_ = len0_ = v;
    flags_ |= kContentLength;
    return {};
  }
  // "5, 5" is one length; every element must be a number, all the same.
  size_t tokens = 0;
  if (!forEachToken(value, [&](std::string_view) { ++tokens; }) || tokens == 0)
    return http::error::bad_content_length;
  bool have = (flags_ & kContentLength) != 0;
  std::uint64_t len = len0_;
  error_code ec;
  forEachToken(value, [&](std::string_view t) {
    if (ec) return;
    std::uint64_t v;
    if (!parseDec(t, v)) {
      ec = http::error::bad_content_length;
    } else if (have && v != len) {
      ec = http::error::multiple_content_length;
    } else {
      have = true;
      len = v;
    }
  });
  if (ec) return ec;
  if (static_cast<size_t>(std::count(value.begin(), value.end(), ',')) + 1 != tokens)
    return http::error::bad_content_length;
  len_ = len0_ = len;
  flags_ |= kContentLength;
  return {};
}

HeadParserCore::error_code HeadParserCore::onTransferEncoding(std::string_view value) {
  if (flags_ & (kChunked | kContentLength)) return http::error::bad_transfer_encoding;
  flags_ |= kTransferEncoding;
  // Chunked when its first "chunked" is the last coding; the list is read
  // up to anything that is not one.
  int seen = 0;  // 1: "chunked" last so far, 2: something after it
  forEachToken(value, [&](std::string_view t) {
    if (seen == 1) seen = 2;
    else if (seen == 0 && iequals(t, "chunked")) seen = 1;
  });
  if (seen == 1) {
    len_ = 0;
    flags_ |= kChunked;
  }
  return {};
}

HeadParserCore::error_code HeadParserCore::finishHead() {
  if (request_) {
    // Unlike Beast, which reads such a request as having no body: a request
    // whose last coding is not chunked has no length we can trust.
    if ((flags_ & kTransferEncoding) && !(flags_ & kChunked)) return http::error::bad_transfer_encoding;
    if (flags_ & kSkipBody) {
      state_ = State::complete;
    } else if (flags_ & kContentLength) {
      if (bodyLimit_ && len_ > *bodyLimit_) return http::error::body_limit;
      state_ = len_ > 0 ? State::body : State::complete;
    } else if (flags_ & kChunked) {
      state_ = State::chunk_header;
    } else {
      len_ = 0;
      state_ = State::complete;
    }
    return {};
  }
  if ((flags_ & kSkipBody) || status / 100 == 1 || status == 204 || status == 304) {
    state_ = State::complete;  // a Content-Length there describes another reply
  } else if (flags_ & kContentLength) {
    if (len_ > 0 && bodyLimit_ && len_ > *bodyLimit_) return http::error::body_limit;
    state_ = len_ > 0 ? State::body : State::complete;
  } else if (flags_ & kChunked) {
    state_ = State::chunk_header;
  } else {
    flags_ |= kNeedEof;
    state_ = State::body_to_eof;
  }
  return {};
}

// ---- chunked body

// One chunk line, or the last chunk with its trailer. p0 moves past what is
// done. The CRLF after a chunk's data is read as the start of the next line.
HeadParserCore::error_code HeadParserCore::parseChunkHeader(const char*& p0, size_t n) {
  const char* p = p0;
  const char* pend = p0 + n;
  const char* eol;
  error_code ec;
  if (!(flags_ & kFinalChunk)) {
    if (n < resume_ + 2) return http::error::need_more;
    if (flags_ & kExpectCrlf) {
      if (p[0] != '\r' || p[1] != '\n') return http::error::bad_chunk;
      p += 2;
    }
    eol = findEol(p0 + resume_, pend, ec);
    if (ec) return ec;
    if (!eol) {
      // Unlike Beast, which waits for ever: a chunk line is no longer than a head.
      if (n > headerLimit_) return http::error::header_limit;
      resume_ = n - 1;
      return http::error::need_more;
    }
    resume_ = static_cast<size_t>(eol - 2 - p0);
    std::uint64_t size;
    if (!parseHex(p, size)) return http::error::bad_chunk;
    if (size != 0) {
      if (bodyLimit_ && size > *bodyLimit_) return http::error::body_limit;
      if (auto e = parseChunkExtensions(p, pend)) return e;
      if (p != eol - 2) return http::error::bad_chunk_extension;
      if (bodyLimit_) *bodyLimit_ -= size;
      len_ = size;
      resume_ = 2;
      p0 = eol;
      flags_ |= kExpectCrlf;
      state_ = State::chunk_body;
      return {};
    }
    flags_ |= kFinalChunk;
  } else {
    if (flags_ & kExpectCrlf) p += 2;
    std::uint64_t size;
    parseHex(p, size);
    eol = findEol(p, pend, ec);
  }
  const char* eom = findEom(p0 + resume_, pend);
  if (!eom) {
    // Unlike Beast, which waits for ever: a trailer is no longer than a head.
    if (n > headerLimit_) return http::error::header_limit;
    resume_ = n - 3;
    return http::error::need_more;
  }
  if (auto e = parseChunkExtensions(p, pend)) return e;
  if (p != eol - 2) return http::error::bad_chunk_extension;
  // Trailer fields count as fields (Connection, a late Content-Length), as
  // with Beast.
  p = eol;
  if (auto e = parseFields(p, eom)) return e;
  p0 = eom;
  state_ = State::complete;
  return {};
}

}  // namespace vorn::net::detail
