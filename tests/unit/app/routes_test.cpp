/*
 * Builds the node's application with its registered routes over a store in a temporary folder,
 * then checks the route table from several sides. Some tests call only the router's match, which
 * picks a pattern, parameters, group or redirect without running a handler. The guard test sends
 * whole requests through the router and reads the reply's status. Each test that needs the table
 * makes its own AppTable, so no users or sessions carry over from one test to another. The last
 * test checks path cleaning by itself.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app/node_app.h"
#include "base/token_gen.h"
#include "net/loops.h"
#include "net/server/router.h"
#include "support/run_sync.h"
#include "support/store_fixture.h"

using vorn::net::Router;

namespace {

// The whole route table as the node registers it, over a real store.
struct AppTable {
  std::filesystem::path dir = vorn::testing::makeTempDir();
  // The store gets a pointer to this object, so it is declared before the store and destroyed
  // after it.
  vorn::testing::FakeCredentials creds;
  vorn::Config cfg;
  std::unique_ptr<vorn::Store> store;
  vorn::net::Loops loops{1};
  vorn::net::WorkerPools pools;
  std::unique_ptr<vorn::NodeApp> app;

  AppTable() {
    std::ostringstream err;
    // The center address is a loopback port, so a handler that did call it would not leave the
    // machine.
    auto c = vorn::loadConfig({"-db", (dir / "vorn.db").string(), "-center-base", "http://127.0.0.1:9",
                               "-log-requests=false"},
                              err);
    EXPECT_TRUE(c.ok()) << err.str();
    cfg = *c;
    vorn::StoreDeps deps;
    deps.credentials = &creds;
    auto st = vorn::openStore(cfg.dbPath, cfg.nodeID, cfg.ranklistHourlyLimit, std::chrono::hours(1), deps);
    EXPECT_TRUE(st.ok());
    store = std::move(*st);
    app = std::make_unique<vorn::NodeApp>(cfg, *store, loops, pools, std::chrono::steady_clock::now());
    EXPECT_TRUE(app->routes().ok());
  }
  ~AppTable() {
    // The order matters: the application was built on the store, so it goes first, and the store
    // is closed before the folder holding its database is removed.
    app.reset();
    (void)store->close();
    std::filesystem::remove_all(dir);
  }
  const Router& router() const { return app->router; }

  // A signed-in session of the user; its cookie value.
  std::string signIn(int64_t userID) {
    // The store is given only the hash, while the caller gets the plain value to send as the
    // cookie. User 7 gets "sid-7", so the value is fixed per user.
    std::string sid = "sid-" + std::to_string(userID);
    EXPECT_TRUE(store->createSession(vorn::hashToken(sid), userID, std::chrono::hours(1)).ok());
    return sid;
  }

  // Serves a request without a body through the table.
  vorn::net::BufferWriter serve(std::string method, std::string path, std::string sid = "") {
    vorn::net::Request r;
    r.method = std::move(method);
    // All three fields get the same text, so a path passed here should carry no query and no
    // percent-escapes.
    r.path = r.rawPath = r.uri = std::move(path);
    r.host = "node";
    r.remoteAddr = "127.0.0.1:40000";
    // An empty sid sends no cookie at all, which makes the caller anonymous.
    if (!sid.empty()) r.header.set("Cookie", cfg.cookieName + "=" + sid);
    vorn::net::BufferWriter w;
    // Runs the coroutine to its end, so the reply in w is complete before it is returned.
    runSync(app->router.serve(r, w));
    return w;
  }
};

// Every unit adds its routes in the order of the table: no pattern is
// lost, added or moved when a unit changes.
TEST(Routes, TableIsWhole) {
  AppTable t;
  // The comparison covers order as well as content, so a new route needs its entry at the exact
  // place where it is registered. A pattern without a method takes any method.
  const std::vector<std::string> want = {
      "GET /{$}", "GET /login", "GET /batch_login", "GET /single_login", "GET /lookuser", "GET /index.html",
      "GET /accounts.html", "POST /api/auth/login", "POST /api/auth/logout", "GET /api/auth/me",
      "POST /api/auth/password", "GET /api/node/health", "GET /api/node/single-login", "GET /api/node/me",
      "POST /api/node/token/reset", "GET /api/node/accounts", "POST /api/node/accounts",
      "GET /api/node/accounts/{xcx}", "PATCH /api/node/accounts/{xcx}", "DELETE /api/node/accounts/{xcx}",
      "POST /api/node/accounts/{xcx}/refresh", "GET /api/node/quota", "GET /api/node/usage",
      "GET /api/node/users",
      "/searchherobyadcode", "/searchrolenameinfo", "/getherobyadcode", "/searchroleinfo", "/api/search/",
      "/api/login/", "/api/", "/"};
  EXPECT_EQ(t.router().patterns(), want);
}

// The guards stay where the table puts them: a page asks to sign in, the
// API refuses an anonymous caller, the user list wants an administrator.
TEST(Routes, GuardsRefuseWhomTheTableSays) {
  AppTable t;
  auto u = t.store->createUser("plainuser", "plain-pass-1", "user");
  ASSERT_TRUE(u.ok());
  auto admin = t.store->createUser("adminuser", "admin-pass-1", "admin");
  ASSERT_TRUE(admin.ok());
  struct GuardCase {
    const char* method;
    const char* path;
    std::string sid;
    int status;
  };
  // The user list appears three times to tell the refusals apart: no session gives 401, a plain
  // user's session 403, an administrator's 200. The last three rows must answer without any
  // session.
  const GuardCase cases[] = {
      {"GET", "/batch_login", "", 302},
      {"GET", "/api/auth/me", "", 401},
      {"POST", "/api/auth/password", "", 401},
      {"GET", "/api/node/me", "", 401},
      {"POST", "/api/node/token/reset", "", 401},
      {"GET", "/api/node/accounts", "", 401},
      {"POST", "/api/node/accounts", "", 401},
      {"GET", "/api/node/accounts/x", "", 401},
      {"PATCH", "/api/node/accounts/x", "", 401},
      {"DELETE", "/api/node/accounts/x", "", 401},
      {"POST", "/api/node/accounts/x/refresh", "", 401},
      {"GET", "/api/node/quota", "", 401},
      {"GET", "/api/node/usage", "", 401},
      {"GET", "/api/node/users", "", 401},
      {"GET", "/api/node/users", t.signIn(u->id), 403},
      {"GET", "/api/node/users", t.signIn(admin->id), 200},
      {"GET", "/api/node/health", "", 200},
      {"GET", "/single_login", "", 200},
      {"GET", "/lookuser", "", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.serve(c.method, c.path, c.sid).status(), c.status) << c.method << " " << c.path;
  }
}

// In each row exactly one of pattern and location is filled, since a request is either matched or
// redirected.
struct Case {
  const char* method;
  const char* target;
  const char* pattern;   // expected winner, "" for a redirect
  const char* location;  // expected 301 Location
};

TEST(Routes, TableMatchesMostSpecific) {
  AppTable t;
  const Router& r = t.router();
  // A method that does not fit falls back to a wider pattern instead of failing: PUT on the health
  // path lands on "/api/", and POST on "/login" lands on "/". HEAD is served by the GET pattern.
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
      {"GET", "/api/login/qrcode", "/api/login/", ""},
      {"POST", "/api/login/", "/api/login/", ""},
      {"GET", "/api/search/x", "/api/search/", ""},
      {"DELETE", "/searchherobyadcode", "/searchherobyadcode", ""},
      {"GET", "/searchherobyadcode/x", "/", ""},
      {"GET", "/api/other", "/api/", ""},
      {"GET", "/api/login", "", "./login/"},
      {"POST", "/api/search?a=1", "", "./search/?a=1"},
      {"GET", "/api", "", "./api/"},
      {"GET", "/a/../login?x=1", "", "./login?x=1"},
      {"GET", "//api//node/./health", "", "../../../../api/node/health"},
      {"GET", "/api/login/./x/", "", "../../../api/login/x/"},
  };
  for (const auto& c : cases) {
    std::string target = c.target;
    auto q = target.find('?');
    std::string path = target.substr(0, q);
    // The check for npos is needed: npos + 1 wraps to 0, and substr would then return the whole
    // target as the query.
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    auto m = r.match(c.method, path, query);
    EXPECT_EQ(m.pattern, c.pattern) << c.method << " " << c.target;
    // Redirects are relative to the request's folder. For "//api//node/./health" the folder has
    // the segments "", "api", "" and "node", and "." adds no level, hence four "../" before the
    // cleaned path. "/a/../login" is already back at the root, so "./" is enough.
    EXPECT_EQ(m.location, c.location) << c.method << " " << c.target;
  }
}

// Requests are counted under the group of the unit whose route serves them.
TEST(Routes, EachRouteCountsUnderItsUnitsGroup) {
  AppTable t;
  using vorn::metrics::Route;
  // "/api/nodes" and "/loginx" show that patterns match whole segments: sharing the first letters
  // with "/api/node/..." or "/login" is not enough.
  const std::pair<const char*, Route> cases[] = {
      {"/", Route::Page},
      {"/login", Route::Page},
      {"/batch_login", Route::Page},
      {"/accounts.html", Route::Page},
      {"/api/auth/me", Route::Auth},
      {"/api/node/accounts/x", Route::NodeAPI},
      {"/api/login/qrcode", Route::Login},
      {"/api/search/anything", Route::Search},
      {"/searchherobyadcode", Route::Search},
      {"/getherobyadcode", Route::Search},
      {"/api/", Route::Passthrough},
      {"/api/nodes", Route::Passthrough},
      {"/searchherobyadcode/x", Route::Static},
      {"/styles.css", Route::Static},
      {"/loginx", Route::Static},
  };
  // Matched, not served: the relays would dial an upstream.
  for (const auto& [path, want] : cases) EXPECT_EQ(name(t.router().match("GET", path, "").group), name(want)) << path;
}

TEST(Routes, WildcardValueIsPercentDecoded) {
  AppTable t;
  const Router& r = t.router();
  // The path must be split before it is decoded. If "%2F" became a slash first, the value would
  // spread over two segments and the request would fall to "/api/".
  auto m = r.match("GET", "/api/node/accounts/a%2Fb%20c", "");
  EXPECT_EQ(m.pattern, "GET /api/node/accounts/{xcx}");
  EXPECT_EQ(m.params["xcx"], "a/b c");
}

// Clean paths are matched without building a cleaned copy: every path whose
// cleaned form differs must still be redirected, and no clean one may be.
TEST(Routes, RedirectsExactlyTheUncleanPaths) {
  AppTable t;
  const Router& r = t.router();
  for (std::string p : {"/", "//", "/a", "/a/", "/a//", "//a", "/a/./b", "/a/../b", "/.", "/..", "/a/.", "/a/..",
                        "/.a", "/a..", "/a/b/", "/api/node/", "/api//node", "/api/./search/x"}) {
    auto m = r.match("GET", p, "");
    // The expectation comes from cleanPath itself. "/a/../b" cleans to "/b", so its location must
    // start with "." and end in "b", while "/.a" and "/a.." are ordinary names and stay as they
    // are.
    bool unclean = vorn::net::cleanPath(p) != p;
    // relative: "./" or "../"s, then the cleaned path without its "/"
    std::string to = vorn::net::cleanPath(p).substr(1);
    // The length is compared first because the subtraction would wrap around for a location
    // shorter than the cleaned path, such as the empty one of a clean path.
    bool ends = m.location.size() >= to.size() && m.location.compare(m.location.size() - to.size(), to.size(), to) == 0;
    EXPECT_EQ(!m.location.empty() && m.location.front() == '.' && ends, unclean) << p;
  }
}

// A trailing slash survives cleaning, ".." cannot climb above the root, and an empty path becomes
// "/".
TEST(Router, CleanPath) {
  EXPECT_EQ(vorn::net::cleanPath("/a//b/./c/.."), "/a/b");
  EXPECT_EQ(vorn::net::cleanPath("/a/b/"), "/a/b/");
  EXPECT_EQ(vorn::net::cleanPath("/../"), "/");
  EXPECT_EQ(vorn::net::cleanPath(""), "/");
}

}  // namespace
