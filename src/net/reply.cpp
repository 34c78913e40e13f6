/*
 * Turns handler outcomes into HTTP replies and checks what callers send. JSON replies, error
 * objects included, end up in the first writeJSON, which sets the type before the status and body;
 * writeErrorReply picks the status from the error's kind. The request checks answer yes or no and
 * leave the reply to their caller. loginRedirect passes the requested page through sanitizeNext,
 * so that a page outside the list never reaches the next parameter.
 */
#include "net/reply.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "base/text.h"

namespace vorn {

awaitable<void> writeJSON(ResponseWriter& w, int status, std::string_view encoded) {
  w.header().set("Content-Type", std::string(kJSONContentType));
  w.writeHeader(status);
  // Value and newline go in one write, and the string lives in this coroutine's frame until that
  // write completes.
  std::string body;
  body.reserve(encoded.size() + 1);
  body.append(encoded);
  body.push_back('\n');
  co_await w.write(body);
}

awaitable<void> writeJSON(ResponseWriter& w, int status, const json::Writer& v) {
  co_await writeJSON(w, status, std::string_view(v.str()));
}

awaitable<void> writeDetail(ResponseWriter& w, int status, std::string_view detail) {
  json::Writer j;
  j.beginObject().field("detail", detail).endObject();
  co_await writeJSON(w, status, j);
}

awaitable<void> writeBodyTooLarge(ResponseWriter& w) { co_await writeDetail(w, 413, "请求体过大"); }

// At most one kind prefix is cut; text that starts with none of the three comes back whole.
std::string detailOf(const Error& e) {
  const std::string& t = e.text();
  for (ErrKind k : {ErrKind::Conflict, ErrKind::Forbidden, ErrKind::NotFound}) {
    std::string p(kindText(k));
    p += ": ";
    if (text::hasPrefix(t, p)) return t.substr(p.size());
  }
  return t;
}

awaitable<void> writeErrorReply(ResponseWriter& w, const Error& e) {
  if (e.is(ErrKind::NotFound)) co_return co_await writeDetail(w, 404, detailOf(e));
  if (e.is(ErrKind::Forbidden)) co_return co_await writeDetail(w, 403, detailOf(e));
  if (e.is(ErrKind::Conflict)) co_return co_await writeDetail(w, 409, detailOf(e));
  co_await writeDetail(w, 500, "服务内部错误: " + e.text());
}

// "Application/JSON; charset=utf-8" is reduced to "application/json" and passes; so do a missing
// type and a suffixed one such as "application/problem+json".
bool requireJSONBody(const Request& r) {
  std::string ct = text::lower(text::trim(r.header.get("Content-Type")));
  if (auto semi = ct.find(';'); semi != std::string::npos) ct = std::string(text::trim(ct.substr(0, semi)));
  return ct.empty() || ct == "application/json" || text::hasSuffix(ct, "+json");
}

bool sameOrigin(const Request& r) {
  std::string raw = r.header.get("Origin");
  std::string o(text::trim(raw));
  if (o.empty()) {
    // A browser that sends no Origin still says where the request came
    // from; programs send neither and pass.
    const std::string* site = r.header.find("Sec-Fetch-Site");
    if (site == nullptr) return true;
    std::string s = text::lower(text::trim(*site));
    return s == "same-origin" || s == "none";
  }
  // "null": a sandboxed frame or a cross-site redirect, never our pages.
  if (o == "null") return false;
  auto u = boost::urls::parse_uri_reference(o);
  if (!u) return false;
  std::string host(u->encoded_host_and_port());
  // Host and port are compared without regard to case, the scheme is not: an Origin on node:8443
  // matches Host "Node:8443".
  return net::iequals(host, r.host);
}

void redirectRelative(ResponseWriter& w, std::string_view target) {
  w.header().set("Location", std::string(target));
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(302);
}

namespace {
// The pages a sign-in may return to; anything else, however it resolves,
// could leave the node or its sub-path.
constexpr std::string_view kReturnPages[] = {"batch_login", "single_login", "lookuser"};
}  // namespace

std::string sanitizeNext(std::string_view s) {
  std::string_view t = text::trim(s);
  // The part before any query or fragment must equal a listed name exactly: "lookuser?id=7"
  // passes, "/lookuser" and "lookuser/x" yield an empty string.
  std::string_view page = t.substr(0, t.find_first_of("?#"));
  if (std::find(std::begin(kReturnPages), std::end(kReturnPages), page) == std::end(kReturnPages)) return {};
  // Browsers drop tabs and line breaks anywhere in a URL.
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7f) return {};
  return std::string(t);
}

void loginRedirect(ResponseWriter& w, const Request& r) {
  std::string uri = r.rawPath;
  if (!r.rawQuery.empty()) uri += "?" + r.rawQuery;
  // The list holds relative names, so one leading slash goes: "/lookuser?id=7" becomes
  // "lookuser?id=7" and is kept, while "//lookuser" still has a slash and leads to plain login.
  if (!uri.empty() && uri.front() == '/') uri.erase(0, 1);
  std::string next = sanitizeNext(uri);
  if (next.empty()) {
    redirectRelative(w, "login");
  } else {
    redirectRelative(w, "login?next=" + text::queryEscape(next));
  }
}

Result<int64_t> parseID(std::string_view s) {
  std::string_view t = text::trim(s);
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars takes a minus but no plus, hence the plus stripped above and "+-5" refused here.
  // "12x" parses as 12 and stops at x, so the end pointer is checked too. Empty input is caught
  // first, which keeps t.front() valid.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
      (t.front() == '+' && !digits.empty() && digits.front() == '-')) {
    std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Error("strconv.ParseInt: parsing " + std::string(t.empty() ? "\"\"" : "\"" + std::string(t) + "\"") +
                 ": " + why);
  }
  return v;
}

awaitable<Result<boost::json::value>> decodeBody(Request& r, size_t limit) {
  auto body = co_await r.readBody(limit);
  if (!body) co_return body.error();
  co_return json::decodeFirst(*body);
}

}  // namespace vorn
