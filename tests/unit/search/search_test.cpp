// The metered search proxy over a real meter and a real database file,
// against a scripted power service on a loopback port: the switch to
// another account when a token has expired, the refusals, and the 429 once
// the quota is used up.
#include "search/search.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/loops.h"
#include "support/loopback.h"
#include "support/store_fixture.h"

namespace vorn::testing {
namespace {

constexpr int64_t kLimit = 2;

// The device number the power service was asked with.
std::string xcxOf(const Seen& s) {
  auto q = s.target.find('?');
  if (q == std::string::npos) return {};
  for (auto& [k, v] : text::parseQuery(s.target.substr(q + 1)))
    if (k == "xcx_openid") return v;
  return {};
}

std::string detailOf(const net::BufferWriter& w) {
  boost::system::error_code ec;
  auto v = boost::json::parse(w.body(), ec);
  if (ec || !v.is_object() || !v.as_object().contains("detail")) return "<no detail: " + w.body() + ">";
  return std::string(v.as_object().at("detail").as_string());
}

// A port nothing listens on.
uint16_t closedPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One caller's request to the node.
struct Call {
  std::string auth;  // Authorization header; none when empty
  std::string query = "adcode=110000";
};

class SearchTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(open(kLimit));
    alice_ = addUser("alice");
    token_ = store().getUserByID(alice_)->apiToken;
    ASSERT_FALSE(token_.empty());
    meter_ = std::make_unique<Meter>(store(), loops_, db_, MeterDeps{&clock_, nullptr});
  }
  void TearDown() override {
    db_.join();
    meter_.reset();
    StoreTest::TearDown();
  }

  std::string bearer() const { return "Bearer " + token_; }

  // Serves the calls one after another through a proxy whose power service
  // is the fake (or power, when given); the replies in order.
  std::vector<net::BufferWriter> serve(Loopback& up, std::vector<Call> calls, std::string power = "") {
    if (power.empty()) power = up.origin();
    std::vector<net::BufferWriter> out(calls.size());
    up.run([&]() -> net::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      Center center(ex, "http://127.0.0.1:" + std::to_string(closedPort()), "");
      Center powerSvc(ex, power, "");
      SearchProxy proxy(center, powerSvc, store(), *meter_, db_);
      for (size_t i = 0; i < calls.size(); ++i) {
        net::Request r;
        r.method = "GET";
        r.path = r.rawPath = "/searchherobyadcode";
        r.rawQuery = calls[i].query;
        r.uri = r.rawPath + "?" + r.rawQuery;
        r.host = "node";
        r.remoteAddr = "127.0.0.1:40000";
        if (!calls[i].auth.empty()) r.header.set("Authorization", calls[i].auth);
        r.watchGone();
        co_await proxy.serveHTTP(r, out[i]);
      }
    });
    return out;
  }

  int64_t usedOf(const std::string& xcx) {
    auto items = meter_->quotaItemsNow(0);
    EXPECT_TRUE(items) << items.error().text();
    return items ? quotaItemOf(*items, xcx, kLimit).used : -1;
  }
  bool marked(const std::string& xcx) {
    auto a = store().getAccount(alice_, xcx);
    EXPECT_TRUE(a) << a.error().text();
    return a && a->tokenInvalid();
  }

  net::Loops loops_{1};  // never run: every meter call here takes a turn
  boost::asio::thread_pool db_{1};
  std::unique_ptr<Meter> meter_;
  int64_t alice_ = 0;
  std::string token_;
};

// The power service's words for an account whose token has expired.
net::awaitable<void> tokenExpired(net::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(503);
  co_await w.write(R"({"detail":"该用户的营地Token已过期，请重新登录"})");
}

net::awaitable<void> answer(net::ResponseWriter& w, std::string body) {
  w.header().set("Content-Type", "application/json");
  co_await w.write(body);
}

TEST_F(SearchTest, ExpiredTokenSwitchesToAnotherAccountOfTheOwner) {
  login("dev-a", "o1", alice_);
  login("dev-b", "o2", alice_);
  login("dev-bob", "o3", addUser("bob"));
  Loopback up;
  // Whichever account is picked first has expired; the next one answers.
  std::string expired;
  up.reply = [&](net::Request&, net::ResponseWriter& w) -> net::awaitable<void> {
    std::string xcx = xcxOf(up.seen.back());
    if (expired.empty()) expired = xcx;
    if (xcx == expired) co_return co_await tokenExpired(w);
    co_await answer(w, R"({"rank":[1,2,3],"by":")" + xcx + "\"}");
  };
  auto got = serve(up, {{bearer(), "adcode=110000&token=" + token_}});

  ASSERT_EQ(up.seen.size(), 2u);
  const std::string first = xcxOf(up.seen[0]), second = xcxOf(up.seen[1]);
  EXPECT_TRUE(first == "dev-a" || first == "dev-b") << first;
  EXPECT_TRUE(second == "dev-a" || second == "dev-b") << second;
  EXPECT_NE(first, second);
  for (const auto& s : up.seen) {
    // The node's own API token stays at the node.
    EXPECT_EQ(s.target.find(token_), std::string::npos) << s.target;
    EXPECT_FALSE(s.header.has("Authorization"));
    EXPECT_NE(s.target.find("adcode=110000"), std::string::npos) << s.target;
  }

  const auto& w = got[0];
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"rank":[1,2,3],"by":")" + second + "\"}");
  EXPECT_EQ(w.headers().get("X-Ranklist-Account"), second);
  EXPECT_EQ(w.headers().get("X-Ranklist-Quota-Used"), "1");
  EXPECT_EQ(w.headers().get("X-Ranklist-Quota-Remaining"), std::to_string(kLimit - 1));
  EXPECT_EQ(w.headers().get("X-Node-User"), "alice");

  EXPECT_TRUE(marked(first));
  EXPECT_FALSE(marked(second));
  EXPECT_EQ(usedOf(first), 0);
  EXPECT_EQ(usedOf(second), 1);
}

// A 2xx goes through as it arrives, its quota in the head: counted when
// the head comes, so a body broken part way has been counted too.
TEST_F(SearchTest, AnswerGoesThroughAndCountsAtItsHead) {
  login("dev-a", "o1", alice_);
  const std::string piece(40 * 1024, 'r');
  Loopback up;
  up.reply = [&](net::Request&, net::ResponseWriter& w) -> net::awaitable<void> {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    for (int i = 0; i < 3; ++i) {
      co_await w.write(piece);
      co_await w.flush();
      if (i == 0 && up.seen.size() == 2) co_return w.abort();
    }
  };
  auto got = serve(up, {{bearer()}, {bearer()}});
  ASSERT_EQ(up.seen.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status(), 200);
    EXPECT_EQ(got[i].headers().get("X-Ranklist-Account"), "dev-a");
    EXPECT_EQ(got[i].headers().get("X-Ranklist-Quota-Used"), std::to_string(i + 1));
    EXPECT_EQ(got[i].headers().get("X-Node-User"), "alice");
  }
  EXPECT_EQ(got[0].body(), piece + piece + piece);
  EXPECT_LT(got[1].body().size(), 3 * piece.size());
  EXPECT_EQ(usedOf("dev-a"), 2);
}

TEST_F(SearchTest, RefusalsSendNothingOnOrCountNothing) {
  login("dev-a", "o1", alice_);
  struct Case {
    const char* name;
    std::string auth;
    bool deadPower;  // nothing listens where the power service should be
    int upstreamStatus;
    size_t wantSent;
    int wantStatus;
    std::string wantDetail;
  };
  const Case cases[] = {
      {"no token", "", false, 200, 0, 401,
       "缺少接口凭证：请用 Authorization: Bearer <凭证> 调用（凭证可在 /batch_login 的凭证卡片查看）"},
      {"unknown token", "Bearer not-a-token", false, 200, 0, 401, "接口凭证无效或已被重置"},
      {"power service down", bearer(), true, 200, 0, 502, "总服务器不可达"},
      {"power service fails", bearer(), false, 500, 1, 500, "上游内部错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback up;
    up.reply = [&](net::Request&, net::ResponseWriter& w) -> net::awaitable<void> {
      w.header().set("Content-Type", "application/json");
      w.writeHeader(c.upstreamStatus);
      co_await w.write(R"({"detail":"上游内部错误"})");
    };
    std::string power = c.deadPower ? "http://127.0.0.1:" + std::to_string(closedPort()) : "";
    auto got = serve(up, {{c.auth}}, power);
    EXPECT_EQ(up.seen.size(), c.wantSent);
    EXPECT_EQ(got[0].status(), c.wantStatus);
    EXPECT_EQ(detailOf(got[0]), c.wantDetail);
    EXPECT_EQ(usedOf("dev-a"), 0);
    EXPECT_FALSE(marked("dev-a"));
  }
}

TEST_F(SearchTest, UsedUpQuotaIsRefusedWithRetryAfter) {
  login("dev-a", "o1", alice_);
  Loopback up;
  up.reply = [](net::Request&, net::ResponseWriter& w) -> net::awaitable<void> { co_await answer(w, "{}"); };
  std::vector<Call> calls(kLimit, Call{bearer()});
  auto answered = serve(up, calls);
  for (int64_t i = 0; i < kLimit; ++i) {
    EXPECT_EQ(answered[i].status(), 200);
    EXPECT_EQ(answered[i].headers().get("X-Ranklist-Quota-Used"), std::to_string(i + 1));
  }
  ASSERT_EQ(up.seen.size(), static_cast<size_t>(kLimit));
  EXPECT_EQ(usedOf("dev-a"), kLimit);

  // Ten minutes into the hour's window: back in fifty.
  clock_.setUnix(kT0 + 600);
  Loopback after;
  auto refused = serve(after, {{bearer()}, {bearer(), "adcode=110000&xcx_openid=dev-a"}});
  EXPECT_TRUE(after.seen.empty());
  for (const auto& w : refused) {
    EXPECT_EQ(w.status(), 429);
    EXPECT_EQ(w.headers().get("Retry-After"), "3000");
  }
  // Picked for the caller: every account is used up; named: this one is.
  EXPECT_NE(detailOf(refused[0]).find("名下账号的榜单额度均已用满（每账号 2 次/1 小时）"), std::string::npos)
      << detailOf(refused[0]);
  EXPECT_NE(detailOf(refused[1]).find("账号的榜单额度已用满（2/2）"), std::string::npos) << detailOf(refused[1]);
  EXPECT_EQ(usedOf("dev-a"), kLimit);
}

}  // namespace
}  // namespace vorn::testing
