#include "relay/center.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "net/reply.h"
#include "support/loopback.h"
#include "support/run_sync.h"

using namespace vorn;
using vorn::testing::Loopback;

namespace {

net::Headers fields(std::initializer_list<std::pair<const char*, const char*>> kv) {
  net::Headers h;
  for (auto [k, v] : kv) h.add(k, v);
  return h;
}

std::vector<net::Headers::Entry> entries(const net::Headers& h) { return {h.begin(), h.end()}; }

// A caller's request as the server hands it to a handler.
net::Request caller(std::string method, net::Headers h) {
  net::Request r;
  r.method = std::move(method);
  r.header = std::move(h);
  r.gone = std::make_shared<boost::asio::cancellation_signal>();
  return r;
}

}  // namespace

TEST(RelayHeaders, HopByHopSetInCanonicalForm) {
  for (const char* hop : {"Connection", "keep-alive", "PROXY-AUTHENTICATE", "proxy-authorization", "TE", "te",
                          "Trailer", "trailers", "transfer-encoding", "Upgrade", "content-length"}) {
    EXPECT_TRUE(net::isHopHeader(hop)) << hop;
  }
  for (const char* end : {"Content-Type", "Host", "Te-X", "Proxy-Connection", "Authorization", "Cookie"}) {
    EXPECT_FALSE(net::isHopHeader(end)) << end;
  }
}

TEST(RelayHeaders, CopyHeaderReplacesNamesAndSkipsHopByHop) {
  net::Headers dst = fields({{"Set-Cookie", "old"}, {"X-Keep", "dst only"}, {"Content-Length", "9"}});
  net::Headers src = fields({{"set-cookie", "a=1"},
                             {"TE", "trailers"},
                             {"Transfer-Encoding", "chunked"},
                             {"content-length", "5"},
                             {"X-Multi", "1"},
                             {"Set-Cookie", "b=2"},
                             {"x-multi", "2"},
                             {"Keep-Alive", "timeout=5"},
                             {"upgrade", "websocket"}});
  copyHeader(dst, src);
  const std::vector<net::Headers::Entry> want = {
      {"X-Keep", "dst only"}, {"Content-Length", "9"}, {"Set-Cookie", "a=1"},
      {"X-Multi", "1"},       {"Set-Cookie", "b=2"},   {"X-Multi", "2"},
  };
  EXPECT_EQ(entries(dst), want);
}

TEST(RelayHeaders, MovedHeadersMatchCopyThenConnectionTokens) {
  const net::Headers src = fields({{"Connection", "keep-alive, X-Trace"},
                                   {"X-Trace", "1"},
                                   {"Content-Type", "application/json"},
                                   {"Content-Length", "5"},
                                   {"set-cookie", "a=1"},
                                   {"Set-Cookie", "b=2"}});
  for (bool empty_dst : {true, false}) {
    net::Headers seed = empty_dst ? net::Headers() : fields({{"Set-Cookie", "old"}, {"X-Keep", "k"}});
    net::Headers copied = seed, moved = seed;
    copyHeader(copied, src);
    net::removeConnectionTokens(copied, src);
    net::Headers taken = src;
    net::moveHeader(moved, std::move(taken));
    EXPECT_EQ(entries(moved), entries(copied)) << empty_dst;
  }
}

TEST(RelayHeaders, BufferedReplyStartsAt200AndFlushesWithoutHopByHop) {
  net::BufferWriter b;
  EXPECT_EQ(b.status(), 200);
  b.writeHeader(503);
  b.writeHeader(404);  // the first status stays, as on a live connection
  b.header().set("Content-Type", "application/json");
  b.header().set("Content-Length", "999");
  b.header().set("Connection", "close");
  (void)runSync(b.write("{\"detail\":"));
  (void)runSync(b.write("\"x\"}"));

  net::BufferWriter out;
  out.header().set("X-Node-User", "alice");
  EXPECT_TRUE(runSync(flushBuffer(b, out)));
  EXPECT_EQ(out.status(), 503);
  EXPECT_EQ(out.body(), "{\"detail\":\"x\"}");
  const std::vector<net::Headers::Entry> want = {{"X-Node-User", "alice"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(entries(out.headers()), want);
}

TEST(Center, URLSortsQueryRepeatsKeysAndKeepsEscapedPath) {
  net::ClientLimits none;
  boost::asio::io_context ioc;
  Center c(ioc.get_executor(), "https://center.example", "", none);
  struct Case {
    const char* path;
    text::QueryPairs query;
    const char* want;
  };
  const Case cases[] = {
      {"/api/x", {}, "https://center.example/api/x"},
      {"/api/x", {{"b", "2"}, {"a", "1"}}, "https://center.example/api/x?a=1&b=2"},
      {"/api/x", {{"k", "2"}, {"a", "x"}, {"k", "1"}}, "https://center.example/api/x?a=x&k=2&k=1"},
      {"/api/x", {{"q", "a b&c=d/é"}}, "https://center.example/api/x?q=a+b%26c%3Dd%2F%C3%A9"},
      {"/api/x", {{"empty", ""}}, "https://center.example/api/x?empty="},
      {"/api/a%3Fb/c%2Fd%20e", {}, "https://center.example/api/a%3Fb/c%2Fd%20e"},
      {"/api/raw space\"#", {}, "https://center.example/api/raw%20space%22%23"},
      {"/api/bad%zz%4", {}, "https://center.example/api/bad%25zz%254"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.url(k.path, k.query), k.want) << k.path;
  // As the passthrough gets it: parsed from the caller's raw query, pairs
  // that do not decode dropped.
  EXPECT_EQ(c.url("/api/x", text::parseQuery("z=1&bad=%zz&a=2&a=1")), "https://center.example/api/x?a=2&a=1&z=1");
}

// What of a caller's fields is the node's own and stays here.
TEST(NodeCredentials, FieldsThatStayAtTheNode) {
  struct Case {
    const char* name;
    const char* value;
    NodeCredentials::Pass want;
    const char* rest;
  };
  using P = NodeCredentials::Pass;
  const Case cases[] = {
      {"Authorization", "vorn_abc", P::Drop, ""},
      {"authorization", "Bearer vorn_abc", P::Drop, ""},
      {"Authorization", " \tbearer  vorn_abc \r", P::Drop, ""},
      {"Authorization", "Bearer other", P::Keep, ""},
      {"Authorization", "Basic vorn_abc", P::Keep, ""},
      {"Authorization", "Bearer vorn_abc extra", P::Keep, ""},
      {"Authorization", "vorn_abc other", P::Keep, ""},
      {"Authorization", "", P::Keep, ""},
      {"X-Node-Token", "anything", P::Drop, ""},
      {"Cookie", "a=1; b=2", P::Keep, ""},
      {"Cookie", "sid=s", P::Drop, ""},
      {"Cookie", "a=1; sid=s ;b=2", P::Rewrite, "a=1; b=2"},
      {"Cookie", "xsid=1", P::Rewrite, "xsid=1"},  // another cookie that contains the name
      {"X-Other", "vorn_abc", P::Keep, ""},
  };
  NodeCredentials creds("sid");
  for (const auto& c : cases) {
    std::string rest;
    auto got = creds.pass(c.name, c.value, rest);
    EXPECT_EQ(got, c.want) << c.name << ": " << c.value;
    if (got == P::Rewrite) {
      EXPECT_EQ(rest, c.rest) << c.value;
    }
  }
}

TEST(Center, Truncate) {
  const std::tuple<std::string, size_t, std::string> cases[] = {
      {"", 200, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc…"},
      {std::string(300, 'x'), 200, std::string(200, 'x').append("…")},
      {"汉字", 4, "汉\xE5…"},  // a byte cut, not a character cut
  };
  for (const auto& [in, n, want] : cases) EXPECT_EQ(truncate(in, n), want);
}

TEST(Center, SaveLoginUserPayloadKeysInOrder) {
  SaveLoginUserPayload p;
  p.openid = "o";
  p.userid = "u";
  p.token = "t";
  p.msdktoken = "m";
  p.nickname = "<n>";
  p.loginType = "qq";
  p.expiresIn = 7200;
  p.userKey = "k";
  EXPECT_EQ(p.json(),
            "{\"openid\":\"o\",\"userid\":\"u\",\"token\":\"t\",\"msdktoken\":\"m\",\"nickname\":\"\\u003cn\\u003e\","
            "\"login_type\":\"qq\",\"expires_in\":7200,\"user_key\":\"k\",\"roles\":null}");
  p.xcxOpenid = "dev1";
  p.roles = boost::json::parse(R"([{"z":1,"is_main_role":true}])").as_array();
  EXPECT_EQ(p.json(),
            "{\"openid\":\"o\",\"userid\":\"u\",\"token\":\"t\",\"msdktoken\":\"m\",\"nickname\":\"\\u003cn\\u003e\","
            "\"login_type\":\"qq\",\"expires_in\":7200,\"user_key\":\"k\",\"xcx_openid\":\"dev1\","
            "\"roles\":[{\"is_main_role\":true,\"z\":1}]}");
}

TEST(Center, SaveLoginUserRepliesAndErrors) {
  Loopback up;
  std::string body300(300, 'e');
  body300[0] = ' ';  // surrounding white space is trimmed before the cut
  struct Case {
    const char* key;
    int status;
    std::string reply;
    std::string wantErr;  // "" for success
  };
  const std::vector<Case> cases = {
      {"", 200, "{}", "节点内置 service_key 为空，无法回传登录数据"},
      {"k1", 500, body300, "总服务器 save-login-user 返回 500: " + std::string(200, 'e') + "…"},
      {"k1", 200, "<html>", "解析总服务器响应失败: "},
      {"k1", 200, "", "解析总服务器响应失败: EOF"},
      {"k1", 200, "{\"ok\":\"yes\"}", "解析总服务器响应失败: json: cannot unmarshal string"},
      {"k1", 200, R"({"OK":true,"created":true,"userid":"u9","Nickname":"n","login_type":"wx","access_token":"at","x":1})",
       ""},
  };
  size_t i = 0;
  up.reply = [&](net::Request&, net::ResponseWriter& w) -> net::awaitable<void> {
    w.writeHeader(cases[i].status);
    co_await w.write(cases[i].reply);
  };
  std::vector<Result<SaveLoginUserResult>> got;
  up.run([&]() -> net::awaitable<void> {
    for (i = 0; i < cases.size(); ++i) {
      auto ex = co_await boost::asio::this_coro::executor;
      Center c(ex, up.origin(), cases[i].key);
      SaveLoginUserPayload p;
      p.openid = "o1";
      net::CancelToken none;
      got.push_back(co_await c.saveLoginUser(none, p));
    }
  });
  ASSERT_EQ(got.size(), cases.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    if (cases[k].wantErr.empty()) {
      ASSERT_TRUE(got[k].ok()) << got[k].error().text();
      EXPECT_TRUE(got[k]->ok);
      EXPECT_TRUE(got[k]->created);
      EXPECT_EQ(got[k]->userid, "u9");
      EXPECT_EQ(got[k]->nickname, "n");
      EXPECT_EQ(got[k]->loginType, "wx");
      EXPECT_EQ(got[k]->accessToken, "at");
    } else {
      ASSERT_FALSE(got[k].ok()) << k;
      EXPECT_EQ(got[k].error().text().rfind(cases[k].wantErr, 0), 0u) << got[k].error().text();
    }
  }
  // The empty key sends nothing; every other call is one POST with the key.
  ASSERT_EQ(up.seen.size(), cases.size() - 1);
  for (const auto& s : up.seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, "/api/user/save-login-user");
    EXPECT_EQ(s.header.get("X-Service-Key"), "k1");
    EXPECT_EQ(s.header.get("Content-Type"), "application/json");
    EXPECT_EQ(s.body.rfind("{\"openid\":\"o1\",", 0), 0u);
  }
}

TEST(Center, SaveLoginUserUnreachable) {
  Loopback up;
  std::string dead;
  {
    // A port that was just free: nothing listens there.
    boost::asio::io_context tmp;
    boost::asio::ip::tcp::acceptor a(tmp, {boost::asio::ip::make_address("127.0.0.1"), 0});
    dead = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  std::optional<Result<SaveLoginUserResult>> got;
  up.run([&]() -> net::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Center c(ex, dead, "k");
    net::CancelToken none;
    SaveLoginUserPayload p;
    got = co_await c.saveLoginUser(none, p);
  });
  ASSERT_TRUE(got && !got->ok());
  EXPECT_NE(got->error().text().find("connect"), std::string::npos) << got->error().text();
}

TEST(Center, ForwardHeaderRulesIntoBuffer) {
  Loopback up;
  up.reply = [](net::Request&, net::ResponseWriter& w) -> net::awaitable<void> {
    w.header().set("X-Up", "1");
    w.header().set("Keep-Alive", "timeout=5");
    w.writeHeader(418);
    co_await w.write("teapot");
  };
  net::BufferWriter out;
  ForwardStatus st;
  net::Request r = caller("POST", fields({{"Host", "node.example"},
                                          {"Authorization", "Bearer secret"},
                                          {"Cookie", "sid=1"},
                                          {"X-Trace", "t"},
                                          {"Connection", "keep-alive, X-Trace"},
                                          {"Te", "trailers"},
                                          {"Accept", "text/plain"},
                                          {"Content-Length", "3"}}));
  net::Headers extra = fields({{"Accept", "application/json"}, {"X-Extra", "e"}});
  std::vector<std::string> drop = {"Authorization", "cookie"};
  text::QueryPairs query = {{"b", "1"}, {"a", "2"}};
  up.run([&]() -> net::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Center c(ex, up.origin(), "");
    st = co_await c.forwardDrop(out, r, "/searchx", query, extra, net::OutBody::of("abc"), drop);
  });
  ASSERT_TRUE(st.ok()) << st.err->text();
  ASSERT_EQ(up.seen.size(), 1u);
  const auto& s = up.seen[0];
  EXPECT_EQ(s.target, "/searchx?a=2&b=1");
  EXPECT_EQ(s.body, "abc");
  EXPECT_EQ(s.header.get("Host"), "127.0.0.1:" + std::to_string(up.port()));
  EXPECT_EQ(s.header.get("Content-Length"), "3");
  EXPECT_EQ(s.header.get("Content-Type"), "application/json");
  EXPECT_EQ(s.header.values("Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(s.header.get("X-Extra"), "e");
  for (const char* gone : {"Authorization", "Cookie", "X-Trace", "Te", "Connection"})
    EXPECT_FALSE(s.header.has(gone)) << gone;

  EXPECT_EQ(out.status(), 418);
  EXPECT_EQ(out.body(), "teapot");
  EXPECT_EQ(out.headers().get("X-Up"), "1");
  for (const char* gone : {"Keep-Alive", "Connection"}) EXPECT_FALSE(out.headers().has(gone)) << gone;
}
