/*
 * Checks which pattern of the application's real route table wins for a method and path, and when
 * the router answers with a redirect instead. The tests call Router::match directly and look at
 * the pattern, location and params it returns, so no handler runs. Path cleaning is tested both
 * through match and on its own, because the redirects depend on it.
 */
#include <gtest/gtest.h>

#include "net/router.h"
#include "app/routes.h"

using vorn::net::Router;

namespace {

// Registers default-constructed handlers, which is enough because these tests only match. A
// registration failure is reported here, but the router is still returned and the test goes on.
Router fullTable() {
  Router r;
  vorn::RouteHandlers h;
  EXPECT_TRUE(vorn::registerRoutes(r, h).ok());
  return r;
}

// In the table below exactly one of pattern and location is non-empty.
struct Case {
  const char* method;
  const char* target;
  const char* pattern;   // expected winner, "" for a redirect
  const char* location;  // expected 301 Location
};

// A method mismatch falls through to a wider pattern instead of failing: PUT /api/node/health
// lands on "/api/". HEAD is served by GET patterns. A pattern ending in a slash covers its
// subtree, and the same path without the slash is redirected to it with the query kept, as in
// /api/search?a=1 to /api/search/?a=1.
TEST(Router, RouteTableMatchesMostSpecific) {
  Router r = fullTable();
  const Case cases[] = {
      {"GET", "/", "GET /{$}", ""},
      {"HEAD", "/", "GET /{$}", ""},
      {"POST", "/", "/", ""},
      {"GET", "/login", "GET /login", ""},
      {"POST", "/login", "/", ""},
      {"GET", "/styles.css", "/", ""},
      {"GET", "/api/node/health", "GET /api/node/health", ""},
      {"PUT", "/api/node/health", "/api/", ""},
      {"PUT", "/api/node/accounts", "/api/", ""},
      {"GET", "/api/node/accounts/", "/api/", ""},
      {"GET", "/api/node/accounts/abc", "GET /api/node/accounts/{xcx}", ""},
      {"POST", "/api/node/accounts/abc/refresh", "POST /api/node/accounts/{xcx}/refresh", ""},
      {"GET", "/api/node/accounts/abc/refresh", "/api/", ""},
      {"GET", "/api/node/usage", "GET /api/node/usage", ""},
      {"POST", "/api/node/usage", "/api/", ""},
      {"GET", "/api/login/qrcode", "/api/login/", ""},
      {"POST", "/api/login/", "/api/login/", ""},
      {"GET", "/api/search/x", "/api/search/", ""},
      {"DELETE", "/searchherobyadcode", "/searchherobyadcode", ""},
      {"GET", "/searchherobyadcode/x", "/", ""},
      {"GET", "/api/other", "/api/", ""},
      {"GET", "/api/login", "", "/api/login/"},
      {"POST", "/api/search?a=1", "", "/api/search/?a=1"},
      {"GET", "/api", "", "/api/"},
      {"GET", "/a/../login?x=1", "", "/login?x=1"},
      {"GET", "//api//node/./health", "", "/api/node/health"},
      {"GET", "/api/login/./x/", "", "/api/login/x/"},
  };
  for (const auto& c : cases) {
    std::string target = c.target;
    auto q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    auto m = r.match(c.method, path, query);
    EXPECT_EQ(m.pattern, c.pattern) << c.method << " " << c.target;
    EXPECT_EQ(m.location, c.location) << c.method << " " << c.target;
  }
}

TEST(Router, WildcardValueIsPercentDecoded) {
  Router r = fullTable();
  // %2F must not split the segment: the wildcard matches one segment first and its value is
  // decoded to "a/b c" afterwards.
  auto m = r.match("GET", "/api/node/accounts/a%2Fb%20c", "");
  EXPECT_EQ(m.pattern, "GET /api/node/accounts/{xcx}");
  EXPECT_EQ(m.params["xcx"], "a/b c");
}

// Clean paths are matched without building a cleaned copy: every path whose
// cleaned form differs must still be redirected, and no clean one may be.
TEST(Router, RedirectsExactlyTheUncleanPaths) {
  Router r = fullTable();
  for (std::string p : {"/", "//", "/a", "/a/", "/a//", "//a", "/a/./b", "/a/../b", "/.", "/..", "/a/.", "/a/..",
                        "/.a", "/a..", "/a/b/", "/api/node/", "/api//node", "/api/./search/x"}) {
    auto m = r.match("GET", p, "");
    bool unclean = vorn::net::cleanPath(p) != p;
    // The expectation is computed with cleanPath, so this proves only that match and cleanPath
    // agree; the fixed results are in the CleanPath test. rfind(..., 0) == 0 is a prefix test on
    // the location.
    EXPECT_EQ(!m.location.empty() && m.location.rfind(vorn::net::cleanPath(p), 0) == 0, unclean) << p;
  }
}

TEST(Router, CleanPath) {
  // The empty and "." segments vanish and ".." removes c, leaving /a/b. The cases below keep a
  // trailing slash, stop ".." at the root and turn an empty path into "/".
  EXPECT_EQ(vorn::net::cleanPath("/a//b/./c/.."), "/a/b");
  EXPECT_EQ(vorn::net::cleanPath("/a/b/"), "/a/b/");
  EXPECT_EQ(vorn::net::cleanPath("/../"), "/");
  EXPECT_EQ(vorn::net::cleanPath(""), "/");
}

}  // namespace
