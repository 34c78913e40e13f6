#include "web/webapp.h"

#include "base/text.h"
#include "net/reply.h"
#include "web/internal/static_serve.h"
#include "web/internal/webapp_files.h"

namespace vorn {

std::string apiBaseFromCookiePath(std::string_view path) {
  std::string b(text::trim(path));
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.empty()) return b;
  if (b.front() != '/') b.insert(b.begin(), '/');
  return b;
}

std::string injectAPIBase(std::string_view content, std::string_view base) {
  static constexpr std::string_view kPlaceholder = "__VORN_API_BASE__";
  if (content.find(kPlaceholder) == std::string_view::npos) return std::string(content);
  // The placeholder sits in a quoted attribute (<meta content="...">).
  std::string esc;
  for (char c : base) {
    switch (c) {
      case '&': esc += "&amp;"; break;
      case '<': esc += "&lt;"; break;
      case '>': esc += "&gt;"; break;
      case '"': esc += "&quot;"; break;
      case '\'': esc += "&#39;"; break;
      default: esc.push_back(c);
    }
  }
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = content.find(kPlaceholder, pos);
    if (at == std::string_view::npos) break;
    out.append(content.substr(pos, at - pos));
    out.append(esc);
    pos = at + kPlaceholder.size();
  }
  out.append(content.substr(pos));
  return out;
}

const std::string_view* embeddedFile(std::string_view name) {
  for (const auto& f : embeddedFiles())
    if (f.path == name) return &f.data;
  return nullptr;
}

namespace {

// The pages hold no inline script or style, so nothing but the node's own
// files runs or styles them. Pictures come from anywhere: the center sends
// role and gift icons as addresses on hosts the node cannot know, and a
// picture runs no code.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: https: http:; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";
// What the pages never use. Clipboard stays: the copy buttons need it.
constexpr std::string_view kPagePermissions =
    "accelerometer=(), camera=(), geolocation=(), gyroscope=(), magnetometer=(), microphone=(), payment=(), usb=()";

// The browser-side protections of a page reply (nosniff is on every reply).
void setPageHeaders(net::Headers& h) {
  h.set("Content-Security-Policy", std::string(kPagePolicy));
  h.set("X-Frame-Options", "DENY");  // for browsers without frame-ancestors
  h.set("Referrer-Policy", "same-origin");  // page addresses carry device numbers
  h.set("Permissions-Policy", std::string(kPagePermissions));
  h.set("Cross-Origin-Opener-Policy", "same-origin");
}

}  // namespace

WebApp::WebApp(const Config& cfg, AuthManager* auth)
    : cfg_(cfg), auth_(auth), apiBase_(apiBaseFromCookiePath(cfg.cookiePath)) {
  for (const auto& f : embeddedFiles()) etags_.emplace(f.path, contentETag(f.data));
}

net::awaitable<void> WebApp::rootPage(net::Request&, net::ResponseWriter& w) const {
  redirectRelative(w, "single_login");
  co_return;
}

net::awaitable<void> WebApp::serveHTML(net::Request&, net::ResponseWriter& w, std::string_view file) const {
  const std::string_view* f = embeddedFile(file);
  if (!f) co_return co_await writeNotFound(w);
  std::string content = injectAPIBase(*f, apiBase_);
  setPageHeaders(w.header());
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Content-Length", std::to_string(content.size()));
  w.writeHeader(200);
  co_await w.write(content);
}

namespace {

std::string_view contentTypeOf(std::string_view name) {
  if (text::hasSuffix(name, ".html")) return "text/html; charset=utf-8";
  if (text::hasSuffix(name, ".css")) return "text/css; charset=utf-8";
  if (text::hasSuffix(name, ".js")) return "text/javascript; charset=utf-8";
  if (text::hasSuffix(name, ".png")) return "image/png";
  if (text::hasSuffix(name, ".svg")) return "image/svg+xml";
  if (text::hasSuffix(name, ".ico")) return "image/x-icon";
  return "application/octet-stream";
}

// "/": a page linking every embedded file.
net::awaitable<void> writeFileList(net::ResponseWriter& w) {
  setPageHeaders(w.header());
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  std::string list = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& f : embeddedFiles()) {
    list += "<a href=\"" + text::pathEscape(f.path) + "\">" + std::string(f.path) + "</a>\n";
  }
  list += "</pre>\n";
  co_await w.write(list);
}

// Preconditions in the usual order: If-Match, then If-None-Match. There is
// no modification time (the files are part of the program), so the date
// forms have nothing to compare and are left alone. True when one of them
// answered the request (412 or 304, no body).
bool answeredByPreconditions(const net::Request& r, net::ResponseWriter& w, const std::string& etag,
                             bool get_or_head) {
  if (const std::string* im = r.header.find("If-Match"); im && !etagListMatches(*im, etag, false)) {
    w.writeHeader(412);
    return true;
  }
  if (const std::string* inm = r.header.find("If-None-Match"); inm && etagListMatches(*inm, etag, true)) {
    if (get_or_head) {
      w.header().set("ETag", etag);
      w.writeHeader(304);
    } else {
      w.writeHeader(412);
    }
    return true;
  }
  return false;
}

// The Range the request asks for, if it gets one: If-Range with anything
// but this file's tag asks for the whole file.
RangeResult rangeAsked(const net::Request& r, size_t size, const std::string& etag, bool get_or_head,
                       ByteRange& br) {
  const std::string* range = r.header.find("Range");
  if (!range) return RangeResult::kWhole;
  const std::string* if_range = r.header.find("If-Range");
  bool use_range = !if_range || (get_or_head && etagListMatches(*if_range, etag, false) && text::trim(*if_range) != "*");
  return use_range ? parseRange(*range, size, br) : RangeResult::kWhole;
}

net::awaitable<void> writeUnsatisfiable(net::ResponseWriter& w, size_t size) {
  w.header().del("ETag");
  w.header().del("Accept-Ranges");
  w.header().set("Content-Range", "bytes */" + std::to_string(size));
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(416);
  co_await w.write("invalid range: failed to overlap\n");
}

}  // namespace

net::awaitable<void> WebApp::staticFiles(net::Request& r, net::ResponseWriter& w) const {
  std::string_view path = r.path;
  if (text::hasSuffix(path, "/index.html")) {
    // to the directory, relative to where the browser is
    w.header().set("Location", "./");
    w.writeHeader(301);
    co_return;
  }
  if (path == "/") co_return co_await writeFileList(w);
  std::string_view name = path.substr(1);
  const std::string_view* f = embeddedFile(name);
  if (!f) co_return co_await writeNotFound(w);
  const std::string& etag = etags_.at(name);
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";
  if (answeredByPreconditions(r, w, etag, get_or_head)) co_return;

  if (text::hasSuffix(name, ".html")) setPageHeaders(w.header());  // a page, whichever way it was asked for
  w.header().set("Content-Type", std::string(contentTypeOf(name)));
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("ETag", etag);

  std::string_view body = *f;
  int status = 200;
  ByteRange br;
  switch (rangeAsked(r, f->size(), etag, get_or_head, br)) {
    case RangeResult::kWhole:
      break;
    case RangeResult::kPartial:
      status = 206;
      body = f->substr(br.start, br.length);
      w.header().set("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                          std::to_string(br.start + br.length - 1) + "/" + std::to_string(f->size()));
      break;
    case RangeResult::kUnsatisfiable:
      co_return co_await writeUnsatisfiable(w, f->size());
  }
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  co_await w.write(body);
}

}  // namespace vorn
