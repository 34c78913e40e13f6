// Request router: method-qualified, exact, prefix ("/x/") and one-segment
// wildcard ("{name}") patterns with most-specific matching, "{$}" anchors, and
// 301 redirects for unclean paths and for prefix roots without their slash.
#pragma once

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace vorn::net {

class Router {
 public:
  // Registers "[METHOD ]PATH", served as part of group. Fails on a
  // malformed pattern.
  Status handle(std::string_view pattern, Handler h, metrics::Route group = metrics::Route::Static);

  struct Match {
    int index = -1;          // registered pattern, -1 when none or redirect
    std::string pattern;     // as registered
    metrics::Route group = metrics::Route::Static;  // the winner's
    std::string location;    // set for a 301
    std::map<std::string, std::string, std::less<>> params;
  };
  // Pure matching, exposed for tests.
  Match match(std::string_view method, std::string_view rawPath, std::string_view rawQuery) const;

  awaitable<void> serve(Request& req, ResponseWriter& w) const;

  // The patterns as registered, in order.
  std::vector<std::string> patterns() const;

 private:
  struct Segment {
    std::string literal;
    std::string wildcard;  // name when this segment is {name}
  };
  struct Pattern {
    std::string text;
    std::string method;  // empty: any
    std::vector<Segment> segs;
    bool prefix = false;  // ends in "/" without "{$}"
    Handler handler;
    metrics::Route group = metrics::Route::Static;
  };

  void find(std::string_view method, std::string_view rawPath, std::string_view rawQuery, Match& m) const;
  bool matches(const Pattern& p, std::string_view method, std::span<const std::string_view> segs,
               bool trailing_slash, std::map<std::string, std::string, std::less<>>* params) const;
  int best(std::string_view method, std::span<const std::string_view> segs, bool trailing_slash,
           std::map<std::string, std::string, std::less<>>* params) const;
  static bool moreSpecific(const Pattern& a, const Pattern& b);

  std::vector<Pattern> patterns_;
  // prefixRootSizes_[n]: some prefix pattern has n segments (only those
  // can turn "/x" into a redirect to "/x/").
  std::vector<bool> prefixRootSizes_;
  // Patterns by their first segment's literal; openFirst_: the others.
  // Under a first literal, those with a second literal are also kept by it,
  // so a path of two segments or more only tries the patterns that can fit.
  struct FirstIndex {
    std::vector<int> all;
    std::vector<int> rest;  // no literal second segment
    std::map<std::string, std::vector<int>, std::less<>> bySecond;
  };
  std::map<std::string, FirstIndex, std::less<>> byFirst_;
  std::vector<int> openFirst_;
};

// The plain 404 of a path nothing serves.
awaitable<void> writeNotFound(ResponseWriter& w);

// One entry of a unit's route table.
struct Route {
  std::string_view pattern;
  Handler handler;
};
// Registers every route in order, all in one group (the label requests are
// counted under); fails at the first malformed pattern.
Status addRoutes(Router& r, metrics::Route group, std::initializer_list<Route> routes);

// The handler that calls obj's member function fn.
template <class T, class F>
Handler bindHandler(T* obj, F fn) {
  return [obj, fn](Request& r, ResponseWriter& w) { return (obj->*fn)(r, w); };
}

// Cleans a URL path: resolves "." and "..", removes repeated slashes, keeps
// one trailing slash when the input had one.
std::string cleanPath(std::string_view p);

}  // namespace vorn::net
