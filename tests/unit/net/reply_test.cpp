/*
 * Checks request and reply helpers by feeding them hand-built values and comparing exact results.
 * Requests come from reqWith or from raw path and query fields filled in directly, with no socket
 * involved. Helpers that produce a reply write into a net::BufferWriter, whose status, headers and
 * body are read back afterwards. The expected strings are byte-exact, so a change in wording,
 * escaping or a trailing newline fails here.
 */
#include <gtest/gtest.h>

#include "net/reply.h"
#include "support/run_sync.h"

using namespace vorn;

namespace {

Request reqWith(std::initializer_list<std::pair<const char*, const char*>> headers, std::string host = "node.example") {
  Request r;
  r.method = "GET";
  r.host = host;
  for (auto& [k, v] : headers) r.header.add(k, v);
  return r;
}

// The kind decides the status and survives wrap(), so a wrapped Forbidden is still 403. Wrapping
// does change the text: the wrapped case also shows the kind's own message between prefix and
// detail, while the bare one shows the detail alone. An error without a kind becomes 500 with a
// general prefix.
TEST(HttpUtil, StoreErrorsMapToStatusAndDetail) {
  struct Case {
    Error err;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {kindError(ErrKind::Forbidden, "该账号属于其他节点用户").wrap("更新失败: "), 403,
       "{\"detail\":\"更新失败: 无权访问该记录: 该账号属于其他节点用户\"}\n"},
      {kindError(ErrKind::Forbidden, "该账号属于其他节点用户"), 403, "{\"detail\":\"该账号属于其他节点用户\"}\n"},
      {errConflict(), 409, "{\"detail\":\"记录冲突\"}\n"},
      {errNotFound(), 404, "{\"detail\":\"记录不存在\"}\n"},
      {Error("database is locked"), 500, "{\"detail\":\"服务内部错误: database is locked\"}\n"},
  };
  for (const auto& c : cases) {
    net::BufferWriter w;
    runSync(writeErrorReply(w, c.err));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json; charset=UTF-8");
  }
}

TEST(HttpUtil, RequireJSONBody) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/merge-patch+json", true},
      {" application/json ;x", true},
      {"text/plain", false},
      {"application/jsonx", false},
  };
  for (auto [ct, want] : cases) {
    // An empty table entry means the header is absent, not present with an empty value.
    Request r = *ct ? reqWith({{"Content-Type", ct}}) : reqWith({});
    EXPECT_EQ(requireJSONBody(r), want) << ct;
  }
}

TEST(HttpUtil, SameOrigin) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"", "node.example", true},
      {"null", "node.example", false},
      {"https://NODE.example", "node.example", true},
      {"http://node.example:8080", "node.example:8080", true},
      {"https://node.example:443", "node.example", false},
      {"https://evil.example", "node.example", false},
      {"::bad", "node.example", false},
  };
  for (auto [origin, host, want] : cases) {
    Request r = *origin ? reqWith({{"Origin", origin}}, host) : reqWith({}, host);
    EXPECT_EQ(sameOrigin(r), want) << origin;
  }
}

// Without Origin a browser still names where the request came from.
TEST(HttpUtil, SameOriginBySecFetchSite) {
  for (auto [site, want] : {std::pair{"same-origin", true}, {" None ", true}, {"cross-site", false}, {"same-site", false}}) {
    EXPECT_EQ(sameOrigin(reqWith({{"Sec-Fetch-Site", site}}, "node.example")), want) << site;
  }
  // A present Origin decides alone; a favourable Sec-Fetch-Site cannot rescue "null".
  EXPECT_FALSE(sameOrigin(reqWith({{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, "node.example")));
}

TEST(HttpUtil, SanitizeNextAndLoginRedirect) {
  for (const char* bad : {"", "  ", "/batch_login", "http://x", "a/../b", "\\evil", "http:\\\\evil", "http:evil",
                          "https:evil", "login", "batch_login/x", "batch_login?\tx"})
    EXPECT_EQ(sanitizeNext(bad), "") << bad;
  EXPECT_EQ(sanitizeNext(" batch_login "), "batch_login");
  EXPECT_EQ(sanitizeNext("lookuser?xcx=a#b"), "lookuser?xcx=a#b");

  // The target loses its leading slash and is then query-escaped: /batch_login?tab=2 becomes
  // batch_login%3Ftab%3D2, and a space becomes +. A target that is refused or empty gives plain
  // "login" with no next parameter.
  const std::pair<const char*, const char*> cases[] = {
      {"/batch_login?tab=2", "login?next=batch_login%3Ftab%3D2"},
      {"/", "login"},
      {"//evil.example/x", "login"},
      {"/a/../b", "login"},
      {"/lookuser?xcx=a b", "login?next=lookuser%3Fxcx%3Da+b"},
  };
  for (auto [uri, want] : cases) {
    Request r;
    std::string u = uri;
    auto q = u.find('?');
    // Without a '?', q is npos and substr keeps the whole string as the path.
    r.rawPath = u.substr(0, q);
    if (q != std::string::npos) r.rawQuery = u.substr(q + 1);
    net::BufferWriter w;
    loginRedirect(w, r);
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.headers().get("Location"), want) << uri;
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    EXPECT_EQ(w.body(), "");
  }
}

TEST(HttpUtil, ParseID) {
  EXPECT_EQ(*parseID(" 42 "), 42);
  EXPECT_EQ(*parseID("+7"), 7);
  EXPECT_EQ(*parseID("-9223372036854775808"), INT64_MIN);
  // 9223372036854775808 is INT64_MAX + 1 and must fail rather than wrap; its negative, accepted
  // above, is exactly INT64_MIN.
  for (const char* bad : {"4.2", "0x10", "", "9223372036854775808", "1 2", "+-1"}) EXPECT_FALSE(parseID(bad).ok()) << bad;
  EXPECT_EQ(parseID("4.2").error().text(), "strconv.ParseInt: parsing \"4.2\": invalid syntax");
}

}  // namespace
