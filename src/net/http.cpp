#include "net/http.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace vorn::net {

namespace {
// A letter must be upper case at the start and after each '-', lower case elsewhere: "X-Trace"
// passes, "X-trace" fails at its 't'. Other bytes pass unchecked.
bool isCanonical(std::string_view key) {
  bool upper = true;
  for (char c : key) {
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}
}  // namespace

std::string canonicalHeaderKey(std::string_view key) {
  if (isCanonical(key)) return std::string(key);  // the usual case: no rewriting
  std::string out(key);
  bool upper = true;
  for (auto& c : out) {
    // Returns key, not out, whose earlier letters may already have been changed.
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) return std::string(key);  // not a token: leave it
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void appendField(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.append(": ", 2);
  size_t at = out.size();
  out.append(value);
  // Eight bytes at a time: only words with a byte below 0x0e need a look.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  bool suspect = false;
  size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, value.data() + i, 8);
    // A byte below 0x0e borrows in the subtraction and gets its top bit set: 0x0d - 0x0e gives
    // 0xff. The ~w term drops bytes that had that bit already, such as UTF-8. A tab also matches,
    // which costs only the scan below.
    suspect |= ((w - kOnes * 0x0e) & ~w & kHighs) != 0;
  }
  for (; i < value.size(); ++i) suspect |= static_cast<unsigned char>(value[i]) < 0x0e;
  if (suspect) {
    // Starts at the value, so whatever out held before stays untouched.
    for (size_t j = at; j < out.size(); ++j)
      if (out[j] == '\r' || out[j] == '\n') out[j] = ' ';
  }
  out.append("\r\n", 2);
}

const std::string* Headers::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (iequals(e.first, key)) return &e.second;
  return nullptr;
}

const std::string& Headers::get(std::string_view key) const {
  // Static, so the reference returned for a missing key stays valid.
  static const std::string kEmpty;
  const std::string* v = find(key);
  return v ? *v : kEmpty;
}

std::vector<std::string> Headers::values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (iequals(e.first, key)) out.push_back(e.second);
  return out;
}

void Headers::set(std::string_view key, std::string value) {
  // Drops every value of the key, so the new one goes to the end of the list, not into the old
  // place.
  del(key);
  entries_.emplace_back(canonicalHeaderKey(key), std::move(value));
}

void Headers::add(std::string_view key, std::string value) {
  entries_.emplace_back(canonicalHeaderKey(key), std::move(value));
}

void Headers::del(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, key); });
}

void Request::watchGone() {
  struct Gone {
    asio::cancellation_signal signal;
    bool flag = false;
  };
  auto g = std::make_shared<Gone>();
  // Both pointers share ownership of the whole Gone, so either one keeps signal and flag alive. A
  // repeated call leaves holders of the old pair with the old state.
  goneFlag = std::shared_ptr<bool>(g, &g->flag);
  gone = std::shared_ptr<asio::cancellation_signal>(g, &g->signal);
}

void Request::reuse() {
  body = nullptr;
  params.clear();
  user.reset();
  routeGroup = metrics::Route::Static;
  // A rare long target does not keep its room for the connection's life.
  for (std::string* t : {&uri, &rawPath, &path, &rawQuery, &host}) {
    if (t->capacity() > 4096) std::string().swap(*t);
  }
}

std::string Request::queryValue(std::string_view key) const {
  for (auto& [k, v] : text::parseQuery(rawQuery))
    if (k == key) return v;
  return {};
}

awaitable<Result<std::string>> Request::readBody(size_t limit, bool* truncated) {
  std::string out;
  if (truncated) *truncated = false;
  if (!body) co_return out;
  std::array<char, 16384> buf;
  while (true) {
    auto r = co_await body->readSome(buf.data(), buf.size());
    // An error discards what was read so far.
    if (!r) co_return r.error();
    size_t n = *r;
    if (n == 0) break;
    // With limit 10, 8 bytes kept and 5 arriving, 2 are appended and 3 dropped. A body of exactly
    // 10 is not truncated: the loop reads on until it gets 0. As out never exceeds limit, the
    // subtraction cannot wrap.
    if (out.size() + n > limit) {
      out.append(buf.data(), limit - out.size());
      if (truncated) *truncated = true;
      break;
    }
    out.append(buf.data(), n);
  }
  co_return out;
}

std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace vorn::net
