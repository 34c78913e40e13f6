#include "net/server/router.h"

#include <boost/container/small_vector.hpp>

#include "base/text.h"

namespace vorn::net {

namespace {

// Views of a path's segments; the usual depths need no allocation.
using SegmentViews = boost::container::small_vector<std::string_view, 8>;

// Splits "/a/b/" into views of {"a","b"} and reports the trailing slash.
SegmentViews rawSegments(std::string_view rawPath, bool* trailing) {
  SegmentViews out;
  *trailing = rawPath.size() > 1 && rawPath.back() == '/';
  std::string_view rest = rawPath;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (*trailing) rest.remove_suffix(1);
  if (rest.empty()) return out;
  while (true) {
    size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// As rawSegments, each segment copied and, with decode, percent-decoded.
std::vector<std::string> splitSegments(std::string_view rawPath, bool decode, bool* trailing) {
  std::vector<std::string> out;
  for (auto seg : rawSegments(rawPath, trailing)) {
    auto d = decode ? text::unescape(seg, false) : std::nullopt;
    out.push_back(d ? *d : std::string(seg));
  }
  return out;
}

// The request's path segments: views into the raw path, or into decoded
// copies when the path has escapes.
struct Segments {
  std::vector<std::string> decoded;
  SegmentViews views;
  bool trailing = false;
  size_t size() const { return views.size(); }
};

void splitRequest(std::string_view rawPath, Segments& out) {
  if (rawPath.find('%') == std::string_view::npos) {
    out.views = rawSegments(rawPath, &out.trailing);
    return;
  }
  out.decoded = splitSegments(rawPath, true, &out.trailing);
  out.views.assign(out.decoded.begin(), out.decoded.end());
}

// True when cleanPath would return p unchanged, checked without building it.
bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  std::string_view rest = p.substr(1);
  if (rest.back() == '/') rest.remove_suffix(1);  // cleaning keeps one trailing slash
  if (rest.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = rest.find('/', start);
    std::string_view seg = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

awaitable<void> writeNotFound(ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(404);
  co_await w.write("404 page not found\n");
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  out.reserve(patterns_.size());
  for (const auto& p : patterns_) out.push_back(p.text);
  return out;
}

Status addRoutes(Router& r, metrics::Route group, std::initializer_list<Route> routes) {
  for (const auto& route : routes) {
    if (auto st = r.handle(route.pattern, route.handler, group); !st) return st;
  }
  return Status::success();
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

Status Router::handle(std::string_view pattern, Handler h, metrics::Route group) {
  Pattern p;
  p.text = std::string(pattern);
  p.handler = std::move(h);
  p.group = group;
  std::string_view rest = pattern;
  if (size_t sp = rest.find(' '); sp != std::string_view::npos) {
    p.method = std::string(rest.substr(0, sp));
    rest.remove_prefix(sp + 1);
  }
  if (rest.empty() || rest.front() != '/') return Error("bad pattern: " + p.text);
  bool anchored = false;
  if (text::hasSuffix(rest, "/{$}")) {
    anchored = true;
    rest.remove_suffix(3);  // keep the slash
  }
  bool trailing = false;
  auto raw = splitSegments(rest, false, &trailing);
  if (rest == "/") trailing = true;
  for (auto& s : raw) {
    Segment seg;
    if (s.size() > 2 && s.front() == '{' && s.back() == '}') {
      seg.wildcard = s.substr(1, s.size() - 2);
    } else {
      seg.literal = s;
    }
    p.segs.push_back(std::move(seg));
  }
  // A slash-terminated path is a prefix unless anchored; "/x/{$}" matches
  // "/x/" only, which is the same as an exact path with a trailing slash.
  p.prefix = trailing && !anchored;
  if (p.prefix) {
    if (prefixRootSizes_.size() <= p.segs.size()) prefixRootSizes_.resize(p.segs.size() + 1);
    prefixRootSizes_[p.segs.size()] = true;
  }
  if (anchored) p.segs.push_back(Segment{"", ""});  // the empty last segment
  int index = static_cast<int>(patterns_.size());
  if (p.segs.empty() || !p.segs[0].wildcard.empty()) {
    openFirst_.push_back(index);
  } else {
    auto& f = byFirst_[p.segs[0].literal];
    f.all.push_back(index);
    if (p.segs.size() >= 2 && p.segs[1].wildcard.empty() && !p.segs[1].literal.empty()) {
      f.bySecond[p.segs[1].literal].push_back(index);
    } else {
      f.rest.push_back(index);
    }
  }
  patterns_.push_back(std::move(p));
  return Status::success();
}

bool Router::matches(const Pattern& p, std::string_view method, std::span<const std::string_view> segs,
                     bool trailing, std::map<std::string, std::string, std::less<>>* params) const {
  if (!p.method.empty() && p.method != method && !(p.method == "GET" && method == "HEAD")) return false;
  // Request segments, with an empty last one for a trailing slash.
  size_t n = segs.size() + (trailing ? 1 : 0);
  auto seg_at = [&](size_t i) -> std::string_view { return i < segs.size() ? segs[i] : std::string_view(); };
  if (p.prefix) {
    // "/a/" needs "a" plus at least one more (possibly empty) segment
    if (n < p.segs.size() + 1) return false;
  } else if (n != p.segs.size()) {
    return false;
  }
  for (size_t i = 0; i < p.segs.size(); ++i) {
    const Segment& s = p.segs[i];
    std::string_view r = seg_at(i);
    if (!s.wildcard.empty()) {
      if (r.empty()) return false;
      if (params) (*params)[s.wildcard] = std::string(r);
    } else if (s.literal != r) {
      return false;
    }
  }
  return true;
}

// a beats b when it matches a strict subset of b's requests (for the shapes
// this router supports: compare paths segment by segment, then the method).
bool Router::moreSpecific(const Pattern& a, const Pattern& b) {
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    bool al = a.segs[i].wildcard.empty(), bl = b.segs[i].wildcard.empty();
    if (al != bl) return al;
  }
  if (a.segs.size() != b.segs.size()) {
    // the longer one is within the shorter prefix
    return a.segs.size() > b.segs.size();
  }
  if (a.prefix != b.prefix) return !a.prefix;
  return !a.method.empty() && b.method.empty();
}

int Router::best(std::string_view method, std::span<const std::string_view> segs, bool trailing,
                 std::map<std::string, std::string, std::less<>>* params) const {
  // Only patterns whose first segment fits can match: those with that
  // literal, and those starting with a wildcard or having no segment.
  static const std::vector<int> kNone;
  const std::vector<int>* lists[3] = {&kNone, &kNone, &openFirst_};
  if (!segs.empty()) {
    auto it = byFirst_.find(segs[0]);
    if (it != byFirst_.end()) {
      // A literal second segment must equal the path's second segment.
      if (segs.size() >= 2) {
        lists[0] = &it->second.rest;
        auto s2 = it->second.bySecond.find(segs[1]);
        if (s2 != it->second.bySecond.end()) lists[1] = &s2->second;
      } else {
        lists[0] = &it->second.all;
      }
    }
  } else if (trailing) {
    auto it = byFirst_.find(std::string_view());
    if (it != byFirst_.end()) lists[0] = &it->second.all;
  }
  int best = -1;
  auto consider = [&](int i) {
    const Pattern& p = patterns_[static_cast<size_t>(i)];
    if (!matches(p, method, segs, trailing, nullptr)) return;
    if (best < 0 || moreSpecific(p, patterns_[static_cast<size_t>(best)])) best = i;
  };
  // In registration order, as ties go to the first registered.
  size_t at[3] = {0, 0, 0};
  for (;;) {
    int pick = -1;
    for (int l = 0; l < 3; ++l) {
      if (at[l] == lists[l]->size()) continue;
      if (pick < 0 || (*lists[l])[at[l]] < (*lists[pick])[at[pick]]) pick = l;
    }
    if (pick < 0) break;
    consider((*lists[pick])[at[pick]++]);
  }
  if (best >= 0 && params) matches(patterns_[static_cast<size_t>(best)], method, segs, trailing, params);
  return best;
}

Router::Match Router::match(std::string_view method, std::string_view rawPath, std::string_view rawQuery) const {
  Match m;
  find(method, rawPath, rawQuery, m);
  if (m.index >= 0) {
    m.pattern = patterns_[static_cast<size_t>(m.index)].text;
    m.group = patterns_[static_cast<size_t>(m.index)].group;
  }
  return m;
}

namespace {

bool dotSegment(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool dotDotSegment(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// A reference that resolves, against a request for rawPath, to the absolute
// path target: "../" for each directory of rawPath (dot segments resolved,
// as a browser resolves them), then target without its "/". Relative, so a
// node under a sub-path stays inside it.
std::string relativeRef(std::string_view rawPath, std::string_view target) {
  size_t depth = 0;
  std::string_view rest = rawPath.substr(rawPath.empty() || rawPath.front() != '/' ? 0 : 1);
  for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    std::string_view seg = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
    if (dotDotSegment(seg)) {
      depth -= depth > 0 ? 1 : 0;
    } else if (!dotSegment(seg)) {
      ++depth;
    }
  }
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += "../";
  if (out.empty()) out = "./";
  out.append(target.substr(target.empty() || target.front() != '/' ? 0 : 1));
  return out;
}

}  // namespace

void Router::find(std::string_view method, std::string_view rawPath, std::string_view rawQuery, Match& m) const {
  auto with_query = [&](std::string loc) {
    if (!rawQuery.empty()) {
      loc.push_back('?');
      loc.append(rawQuery);
    }
    return loc;
  };
  bool escaped = rawPath.find('%') != std::string_view::npos;
  // Most paths are clean and unescaped: they skip the copies below.
  if (escaped || !isClean(rawPath)) {
    auto decoded = text::unescape(rawPath, false);
    std::string path = decoded ? *decoded : std::string(rawPath);
    if (method != "CONNECT") {
      std::string cleaned = cleanPath(path);
      if (cleaned != path) {
        m.location = with_query(relativeRef(rawPath, text::pathEscape(cleaned)));
        return;
      }
    }
  }
  Segments segs;
  splitRequest(rawPath.empty() ? "/" : rawPath, segs);
  bool trailing = segs.trailing || rawPath == "/";
  int idx = best(method, {segs.views.data(), segs.views.size()}, trailing, &m.params);
  // "/x" where "/x/" is a registered prefix root: redirect to the slash form
  bool exact = idx >= 0 && (!patterns_[static_cast<size_t>(idx)].prefix ||
                            (trailing && patterns_[static_cast<size_t>(idx)].segs.size() == segs.size()));
  if (!exact && !trailing && segs.size() < prefixRootSizes_.size() && prefixRootSizes_[segs.size()]) {
    std::map<std::string, std::string, std::less<>> p2;
    int idx2 = best(method, {segs.views.data(), segs.views.size()}, true, &p2);
    if (idx2 >= 0 && patterns_[static_cast<size_t>(idx2)].prefix &&
        patterns_[static_cast<size_t>(idx2)].segs.size() == segs.size()) {
      m.params.clear();
      auto decoded = text::unescape(rawPath, false);
      std::string to = text::pathEscape(decoded ? *decoded : std::string(rawPath));
      m.location = with_query("./" + to.substr(to.rfind('/') + 1) + "/");
      return;
    }
  }
  if (idx >= 0) {
    m.index = idx;
  } else {
    m.params.clear();
  }
}

namespace {

awaitable<void> movedPermanently(const Request& req, ResponseWriter& w, std::string location) {
  w.header().set("Location", location);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (req.method == "GET" || req.method == "HEAD") {
    co_await w.write("<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
  }
}


}  // namespace

// A plain function: a matched request goes to its handler's coroutine
// without a frame of the router's own in between.
awaitable<void> Router::serve(Request& req, ResponseWriter& w) const {
  Match m;
  find(req.method, req.rawPath, req.rawQuery, m);
  if (!m.location.empty()) return movedPermanently(req, w, std::move(m.location));
  if (m.index < 0) return writeNotFound(w);
  req.params = std::move(m.params);
  const Pattern& p = patterns_[static_cast<size_t>(m.index)];
  req.routeGroup = p.group;
  return p.handler(req, w);
}

}  // namespace vorn::net
