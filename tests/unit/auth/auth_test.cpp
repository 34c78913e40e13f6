/*
 * Tests the sign-in code from its small rules up to full request handling. The first tests call
 * free functions with tables of inputs and expected texts, the Throttle tests drive the login
 * limiter by itself, and the last group runs a manager against a store opened in a temporary
 * directory. There, a login writes a Set-Cookie header, the token is cut out of it, and later
 * requests send it back as a cookie. Store, limiter and manager read one manual clock, so lock and
 * session times change just when a test advances it. Coroutines are driven to their end inside the
 * calling test, which keeps the assertions sequential.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"
#include "auth/token.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
// The manual clocks start here, so expected dates can be worked out by hand: this is 22:13:20 GMT,
// and a cookie living 90 s expires at 22:14:50.
constexpr int64_t kT0 = 1'700'000'000;

// Runs one coroutine to completion on a private io_context.
template <class T>
T runSync(net::awaitable<T> a) {
  // A context of its own means run() returns once this coroutine has no work left, with nothing
  // from other tests mixed in.
  boost::asio::io_context ioc;
  // The optional gives the result a place to land without asking T for a default constructor.
  std::optional<T> out;
  // The lambda refers to a and out in this frame. That is valid because run() below finishes the
  // coroutine before the frame ends.
  boost::asio::co_spawn(
      ioc, [&]() -> net::awaitable<void> { out.emplace(co_await std::move(a)); }, boost::asio::detached);
  ioc.run();
  return std::move(*out);
}

// A separate overload is needed because a void result cannot be stored in an optional; overload
// resolution prefers this non-template for awaitable<void>.
void runSync(net::awaitable<void> a) {
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, std::move(a), boost::asio::detached);
  ioc.run();
}

std::filesystem::path makeTempDir() {
  // mkdtemp overwrites the six X characters in place, so the path must sit in a mutable string,
  // which afterwards holds the name of the created directory.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-auth-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Length is measured after trimming: "  ab  " has six characters but counts as two and is refused.
// It is also checked apart from the character set, so "a.b" passes the length rule with three
// characters and fails on the dot.
TEST(CredentialRules, Username) {
  // One character above the limit of 32; the case with 32 z characters sits exactly on it.
  const std::string too_long(33, 'a');
  struct Case {
    std::string name;
    std::string err;  // empty: valid
  } cases[] = {
      {"  ab  ", "用户名长度需在 3-32 位之间"},
      {"a.b", "用户名只能包含字母、数字、下划线或中划线"},
      {"Al_ice-1", ""},
      {"  bob  ", ""},
      {std::string(32, 'z'), ""},
      {too_long, "用户名长度需在 3-32 位之间"},
      {"张三丰", "用户名只能包含字母、数字、下划线或中划线"},  // 3 code points pass the length test
      {"ab c", "用户名只能包含字母、数字、下划线或中划线"},
  };
  for (const auto& c : cases) {
    auto st = validateUsername(c.name);
    // A successful result is mapped to an empty text, so one comparison covers both valid and
    // refused names.
    EXPECT_EQ(st ? "" : st.error().text(), c.err) << c.name;
  }
}

// Length is tested before content: "1234567" lacks a letter, yet it is reported as too short. The
// upper bound is 72 bytes, the most that bcrypt reads: 71 letters plus a digit pass, 72 plus a
// digit do not. Chinese characters take three bytes each here, so "口令a" is 7 bytes and too short,
// while "口令口令" is 12 bytes but has no letter or digit that counts.
TEST(CredentialRules, Password) {
  struct Case {
    std::string pw;
    std::string err;
  } cases[] = {
      {"abcdefgh", "口令需同时包含字母与数字"},
      {"12345678", "口令需同时包含字母与数字"},
      {"abcdefg1", ""},
      {"1234567", "口令至少 8 位"},
      {"a1      ", ""},  // blanks count and are not trimmed
      {" a1     ", ""},
      {std::string(71, 'a').append("1"), ""},
      {std::string(72, 'a').append("1"), "口令过长（最多 72 字节）"},
      {"密码a1", ""},  // counted in bytes: 8
      {"口令a", "口令至少 8 位"},
      {"口令口令", "口令需同时包含字母与数字"},
  };
  for (const auto& c : cases) {
    auto st = validatePassword(c.pw);
    EXPECT_EQ(st ? "" : st.error().text(), c.err) << c.pw;
  }
}

TEST(CredentialRules, Role) {
  EXPECT_EQ(*normalizeRole("  ADMIN "), "admin");
  // An empty or blank role falls back to the ordinary user role, whereas an unknown word such as
  // "root" is an error and gets no fallback.
  EXPECT_EQ(*normalizeRole(""), "user");
  EXPECT_EQ(*normalizeRole(" "), "user");
  EXPECT_EQ(*normalizeRole("User"), "user");
  auto bad = normalizeRole("root");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "角色只能是 admin 或 user");
}

TEST(Bcrypt, HashAndVerify) {
  // Cost 4 is the lowest bcrypt accepts and keeps the many hashes in this test quick.
  auto h = hashPassword("Passw0rd!", 4);
  ASSERT_TRUE(h) << h.error().text();
  // The 60 characters are 7 for scheme and cost, 22 for the salt and 31 for the digest.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_EQ(h->substr(0, 7), "$2a$04$");
  EXPECT_TRUE(verifyPassword(*h, "Passw0rd!"));
  // One character too few and one too many must both fail, which shows that the whole password
  // takes part in the comparison.
  EXPECT_FALSE(verifyPassword(*h, "Passw0rd"));
  EXPECT_FALSE(verifyPassword(*h, "Passw0rd!!"));
  EXPECT_NE(*hashPassword("Passw0rd!", 4), *h);  // fresh salt each time

  EXPECT_FALSE(verifyPassword("", "Passw0rd!"));
  // crypt's failure token and non-bcrypt schemes never match.
  EXPECT_FALSE(verifyPassword("*0", "Passw0rd!"));
  EXPECT_FALSE(verifyPassword("abJnggxhB/yWI", "test"));

  // A NUL would cut the password short inside crypt.
  std::string with_nul("abc\0defgh1", 10);
  EXPECT_FALSE(hashPassword(with_nul, 4));
  // "abc" is the part of with_nul that a C string function would see. If the longer password
  // matched this hash, the text after the NUL would have been ignored.
  auto abc = hashPassword("abc", 4);
  ASSERT_TRUE(abc);
  EXPECT_FALSE(verifyPassword(*abc, with_nul));
}

TEST(Bcrypt, ProductCostIs12) {
  // Leaving out the cost argument exercises the default. Cost is an exponent, so 12 means 2^12 =
  // 4096 rounds against 16 at cost 4, which is why the other tests pass 4.
  auto h = hashPassword("Passw0rd");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->substr(0, 7), "$2a$12$");
  EXPECT_TRUE(verifyPassword(*h, "Passw0rd"));
}

TEST(SessionTokens, TokenAndHash) {
  auto a = newSessionToken();
  auto b = newSessionToken();
  ASSERT_TRUE(a && b);
  // 32 bytes are 256 bits; at 6 bits a character, unpadded base64 needs 43 characters. The
  // URL-safe alphabet checked next needs no quoting in a cookie.
  EXPECT_EQ(a->token.size(), 43u);
  EXPECT_EQ(a->token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The hash must be reproducible from the token alone, since the token is all that a returning
  // browser sends.
  EXPECT_EQ(a->hash, hashToken(a->token));
  EXPECT_NE(a->token, b->token);
}

// Each test gets a fresh fixture, so failure counts and the clock do not carry over from one test
// to the next.
class Throttle : public ::testing::Test {
 protected:
  ManualClock clock_{kT0};
  // The limiter keeps working through this pointer, so clock_ has to be declared before it and
  // thus be destroyed after it.
  LoginLimiter lim_{&clock_};
};

// A count of zero from allow means the attempt may go ahead; any other value is the time left to
// wait.
TEST_F(Throttle, FiveFailuresLockTheNameForEveryAddress) {
  // Changing the address each time leaves every address with a single failure, so the lock that
  // follows can come from the name alone.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lim_.allow("alice", "10.0.0." + std::to_string(i)).count(), 0);
    lim_.fail("alice", "10.0.0." + std::to_string(i));
    clock_.advance(1min);
  }
  // first failure at t0, now t0+5m: 10 minutes left, whatever the address
  EXPECT_EQ(lim_.allow("alice", "192.0.2.7"), 10min);
  EXPECT_EQ(lim_.allow("bob", "10.0.0.1").count(), 0);
  // refused attempts do not move the window
  for (int i = 0; i < 10; ++i) (void)lim_.allow("alice", "192.0.2.7");
  // Stopping one second short and then stepping onto the end shows that the lock is over at
  // exactly 15 minutes after the first failure.
  clock_.advance(10min - 1s);
  EXPECT_EQ(lim_.allow("alice", "192.0.2.7"), 1s);
  clock_.advance(1s);
  EXPECT_EQ(lim_.allow("alice", "192.0.2.7").count(), 0);
}

TEST_F(Throttle, TwentyFailuresLockTheAddressForEveryName) {
  // Twenty different names keep each name at one failure, so just the address count grows.
  // Nineteen still let the next attempt through, and the twentieth closes the address.
  for (int i = 0; i < 19; ++i) lim_.fail("user" + std::to_string(i), "203.0.113.5");
  EXPECT_EQ(lim_.allow("someone", "203.0.113.5").count(), 0);
  lim_.fail("user19", "203.0.113.5");
  // The clock has not moved since the first failure, so the full window remains.
  EXPECT_EQ(lim_.allow("someone", "203.0.113.5"), 15min);
  EXPECT_EQ(lim_.allow("someone", "203.0.113.6").count(), 0);
}

TEST_F(Throttle, UserKeyIgnoresCaseAndBlanksEmptyKeysNeverCount) {
  // The five spellings reach the limit of five just when they all fold to the same key. The empty
  // address keeps the address count out of it.
  for (const char* n : {"Alice", "alice ", " ALICE", "alice", "aLiCe\t"}) lim_.fail(n, "");
  EXPECT_GT(lim_.allow("alice", "10.1.1.1").count(), 0);

  // Thirty is above both the name limit of 5 and the address limit of 20, so blank keys would be
  // locked if they were counted.
  for (int i = 0; i < 30; ++i) lim_.fail("  ", "");
  EXPECT_EQ(lim_.allow("", "").count(), 0);
  EXPECT_EQ(lim_.allow("  ", "").count(), 0);
}

TEST_F(Throttle, ResetClearsTheAddressCountedForOtherNames) {
  // One short of the address limit: without the reset, the next failure would be the twentieth.
  for (int i = 0; i < 19; ++i) lim_.fail("x" + std::to_string(i), "198.51.100.1");
  lim_.reset("bob", "198.51.100.1");
  lim_.fail("y", "198.51.100.1");
  EXPECT_EQ(lim_.allow("z", "198.51.100.1").count(), 0);  // one failure after the reset, not twenty
}

TEST_F(Throttle, ExpiredWindowStartsAfresh) {
  for (int i = 0; i < 4; ++i) lim_.fail("carol", "");
  // A window lasts 15 minutes from its first failure, and at exactly that age it has already
  // ended.
  clock_.advance(15min);
  lim_.fail("carol", "");  // opens a new window with count 1
  // The new window now holds 1 + 3 = 4 failures, one below the limit. Had the earlier four been
  // kept, the count would be 8 and the name locked.
  for (int i = 0; i < 3; ++i) lim_.fail("carol", "");
  EXPECT_EQ(lim_.allow("carol", "").count(), 0);
  // The fifth failure falls at the same instant the window opened, hence a wait of the full 15
  // minutes.
  lim_.fail("carol", "");
  EXPECT_EQ(lim_.allow("carol", ""), 15min);
}

// Where the tests above ask with allow and count with fail, begin does both in one step. Parallel
// attempts therefore cannot all slip through before the first of them has failed.
TEST_F(Throttle, BeginCountsUpFrontAndRefundTakesItBack) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lim_.begin("dave", "10.9.9.9").count(), 0);
  // the five attempts in flight already fill the limit
  EXPECT_EQ(lim_.begin("dave", "10.9.9.9"), 15min);
  // One refund takes five back to four. This also shows that the refused sixth begin added
  // nothing, or the count would still be at the limit.
  lim_.refund("dave", "10.9.9.9");
  EXPECT_EQ(lim_.allow("dave", "10.9.9.9").count(), 0);
  EXPECT_EQ(lim_.begin("dave", "10.9.9.9").count(), 0);
  EXPECT_EQ(lim_.allow("dave", "10.9.9.9"), 15min);
}

TEST_F(Throttle, KeysWhoseWindowEndedAreSweptWhileLocksStay) {
  // Names and addresses that fail once and never come back.
  for (int i = 0; i < 1000; ++i) {
    // Dividing and taking the remainder by 250 keeps the last part of the address below 256 and
    // makes all 1000 addresses distinct.
    lim_.fail("name" + std::to_string(i), "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  }
  // Each failure opens one key for the name and one for the address: 1000 × 2.
  EXPECT_EQ(lim_.tracked(), 2000u);
  clock_.advance(10min);
  // This window opens at minute 10, so it is still running when those of the first thousand end at
  // minute 15. The empty address adds no key.
  for (int i = 0; i < 5; ++i) lim_.fail("mallory", "");
  clock_.advance(5min);
  lim_.fail("late", "192.0.2.1");
  // What remains is the name "mallory", the name "late" and the address 192.0.2.1.
  EXPECT_EQ(lim_.tracked(), 3u);
  // The lock runs from minute 10 to minute 25 and the clock stands at minute 15.
  EXPECT_EQ(lim_.allow("mallory", "192.0.2.2"), 10min);
}

// Half a minute is added before rounding, which lifts short waits to at least one minute: 20 s
// gives 0.33 + 0.5 = 0.83, so 1, and 14 min 59 s gives 15.48, so 15. Exact halves go to the even
// number.
TEST(LockMessage, RoundsToTheNearestMinute) {
  EXPECT_EQ(lockMessage(14min + 59s), "失败次数过多，请 15 分钟后再试");
  EXPECT_EQ(lockMessage(20s), "失败次数过多，请 1 分钟后再试");
  EXPECT_EQ(lockMessage(15min), "失败次数过多，请 16 分钟后再试");  // 15.5 goes to the even 16
  EXPECT_EQ(lockMessage(2min), "失败次数过多，请 2 分钟后再试");  // 2.5 goes to the even 2
  EXPECT_EQ(lockMessage(1min), "失败次数过多，请 2 分钟后再试");  // 1.5 goes to the even 2
}

// The peer address includes a port, as it would on a real connection, and the query is passed
// still encoded so that decoding is part of what is tested.
net::Request request(std::vector<std::pair<std::string, std::string>> headers, std::string remote = "192.0.2.1:4000",
                     std::string query = "") {
  net::Request r;
  r.method = "GET";
  r.remoteAddr = std::move(remote);
  r.rawQuery = std::move(query);
  for (auto& [k, v] : headers) r.header.add(k, v);
  return r;
}

// Sources are tried in the order Authorization, X-Node-Token, then the token query parameter, and
// a blank or unusable one hands over to the next. A single word in Authorization is the token
// itself, even the word "Bearer". With two words the first must be "Bearer" in whatever case, and
// three words are unusable, so "Bearer a b" falls through to the query, whose value is decoded and
// trimmed.
TEST(RequestRules, ExtractAPIToken) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::string want;
  } cases[] = {
      {{{"Authorization", "Bearer  tok"}}, "", "tok"},
      {{{"Authorization", "bEaReR\ttok2 "}}, "", "tok2"},
      {{{"Authorization", "Bearer"}}, "", "Bearer"},
      {{{"Authorization", "  single  "}}, "", "single"},
      {{{"Authorization", "Basic abc"}, {"X-Node-Token", " xt "}}, "token=q", "xt"},
      {{{"Authorization", "Bearer a b"}}, "token=%20q1%20", "q1"},
      {{{"Authorization", "   "}, {"X-Node-Token", "  "}}, "token=q2&token=q3", "q2"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractAPIToken(request(c.headers, "1.2.3.4:5", c.query)), c.want) << c.query;
  }
}

// Forwarding headers are paired with a loopback peer because that is the one kind of peer believed
// by default. X-Forwarded-For goes before X-Real-IP and yields its first entry; without a usable
// header the peer address is taken, minus port and brackets. A peer text that does not split into
// host and port is returned unchanged, as with "no-port".
TEST(RequestRules, ClientIP) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    std::string want;
  } cases[] = {
      {{{"X-Forwarded-For", "203.0.113.5, 10.0.0.1"}}, "127.0.0.1:1", "203.0.113.5"},
      {{{"X-Forwarded-For", " 203.0.113.9 "}}, "127.0.0.1:1", "203.0.113.9"},
      {{{"X-Forwarded-For", ",10.0.0.1 "}}, "127.0.0.1:1", ",10.0.0.1"},
      {{{"X-Real-IP", " 198.51.100.2 "}}, "127.0.0.1:1", "198.51.100.2"},
      {{{"X-Forwarded-For", "203.0.113.5"}, {"X-Real-IP", "198.51.100.2"}}, "127.0.0.1:1", "203.0.113.5"},
      {{{"X-Real-IP", "  "}}, "192.0.2.8:4321", "192.0.2.8"},
      {{}, "[2001:db8::1]:443", "2001:db8::1"},
      {{}, "no-port", "no-port"},
      {{}, "2001:db8::1", "2001:db8::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientIP(request(c.headers, c.remote)), c.want) << c.remote;
}

// A caller straight on the node's port who rotates X-Forwarded-For keeps
// its own address for the throttle; only loopback and -trusted-proxy
// blocks may name the client.
TEST(RequestRules, ClientIPTrustsOnlyProxies) {
  std::vector<IPNet> trusted{*parseIPNet("10.1.0.0/16"), *parseIPNet("fd00::/8"), *parseIPNet("192.0.2.77")};
  const std::vector<std::pair<std::string, std::string>> xff{{"X-Forwarded-For", "203.0.113.5"}};
  const std::vector<std::pair<std::string, std::string>> real{{"X-Real-IP", "203.0.113.6"}};
  const std::tuple<std::vector<std::pair<std::string, std::string>>, const char*, const char*> cases[] = {
      {xff, "198.51.100.7:1", "198.51.100.7"},
      {real, "198.51.100.7:1", "198.51.100.7"},
      {xff, "10.2.0.1:1", "10.2.0.1"},
      {xff, "[2001:db8::1]:1", "2001:db8::1"},
      {xff, "192.0.2.78:1", "192.0.2.78"},
      {xff, "10.1.200.3:1", "203.0.113.5"},
      {xff, "[fd12::3]:1", "203.0.113.5"},
      {xff, "192.0.2.77:1", "203.0.113.5"},
      {xff, "127.0.0.2:1", "203.0.113.5"},
      {xff, "[::1]:1", "203.0.113.5"},
      {xff, "[::ffff:127.0.0.1]:1", "203.0.113.5"},
      {real, "10.1.0.9:1", "203.0.113.6"},
  };
  for (const auto& [h, remote, want] : cases) EXPECT_EQ(clientIP(request(h, remote), trusted), want) << remote;
  // without the option only loopback is a proxy
  EXPECT_EQ(clientIP(request(xff, "10.1.200.3:1")), "10.1.200.3");

  // Refused are prefixes longer than the address (32 or 128 bits), a missing part of the address,
  // an empty or trailing-garbage prefix, and host names, which are not looked up.
  for (const char* bad : {"", "10.0.0.0/33", "fd00::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/8x", "example.org"})
    EXPECT_FALSE(parseIPNet(bad)) << bad;
}

TEST(RequestRules, HTTPSAndCookies) {
  EXPECT_TRUE(requestIsHTTPS(request({{"X-Forwarded-Proto", " HTTPS "}})));
  EXPECT_FALSE(requestIsHTTPS(request({{"X-Forwarded-Proto", "http"}})));
  EXPECT_FALSE(requestIsHTTPS(request({})));

  // The first match wins, both inside one header and across several.
  auto r = request({{"Cookie", "other=1; vorn_sid=first; vorn_sid=second"}, {"Cookie", "vorn_sid=third"}});
  EXPECT_EQ(requestCookie(r, "vorn_sid"), "first");
  EXPECT_EQ(requestCookie(request({{"Cookie", "vorn_sid=\"quoted\""}}), "vorn_sid"), "quoted");
  // A backslash is not allowed in a cookie value, so that pair is skipped and the search goes on
  // to the next one of the same name.
  EXPECT_EQ(requestCookie(request({{"Cookie", "vorn_sid=bad\\value; vorn_sid=good"}}), "vorn_sid"), "good");
  // The name must match in full, and an absent cookie is told apart from one that is present but
  // empty, as the next line shows.
  EXPECT_EQ(requestCookie(request({{"Cookie", "vorn_sidx=1"}}), "vorn_sid"), std::nullopt);
  EXPECT_EQ(requestCookie(request({{"Cookie", "vorn_sid="}}), "vorn_sid"), "");
}

TEST(Cookie, Text) {
  // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT
  EXPECT_EQ(cookieText("vorn_sid", "tok", "/", 1'700'000'000, 2'592'000, false),
            "vorn_sid=tok; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; Max-Age=2592000; HttpOnly; SameSite=Lax");
  EXPECT_EQ(cookieText("vorn_sid", "tok", "/vorn", 1'700'000'000, 90, true),
            "vorn_sid=tok; Path=/vorn; Expires=Tue, 14 Nov 2023 22:13:20 GMT; Max-Age=90; HttpOnly; Secure; "
            "SameSite=Lax");
  // A negative expiry leaves Expires out, and a negative age is written as Max-Age=0, which makes
  // the browser drop the cookie at once. Logout relies on this form.
  EXPECT_EQ(cookieText("s", "", "/", -1, -1, true), "s=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  // an operator's path cannot smuggle attributes in
  EXPECT_EQ(cookieText("s", "", "/a; Domain=evil", -1, -1, false), "s=; Path=/a Domain=evil; Max-Age=0; HttpOnly; SameSite=Lax");
  // An invalid name gives an empty text in place of a malformed header.
  EXPECT_EQ(cookieText("bad name", "v", "/", -1, -1, false), "");
}

// ---- the manager against a real store ----

class AuthManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    StoreDeps deps;
    deps.clock = &clock_;
    deps.credentials = &creds_;
    // A fatal assertion here skips the test body but still runs TearDown, so store_ may be null
    // there.
    auto s = openStore((dir_ / "vorn.db").string(), "node-t", 100, 1h, deps);
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    // The blank cookie name and empty path make the manager choose its defaults. The half second
    // in the lifetime exposes how it is rounded in the cookie and in the stored session.
    mgr_ = std::make_unique<AuthManager>(*store_, *store_, pools_, " ", "", 90500ms, &clock_);
    auto a = store_->createUser("alice", "Passw0rd", "admin");
    ASSERT_TRUE(a) << a.error().text();
    alice_ = a->id;
    auto b = store_->createUser("bob", "Passw0rd", "user");
    ASSERT_TRUE(b);
    bob_ = b->id;
  }
  void TearDown() override {
    // The manager refers to the store and must go first; the store is closed before its directory
    // is removed.
    mgr_.reset();
    if (store_) (void)store_->close();
    std::filesystem::remove_all(dir_);
  }

  Result<NodeUser> login(net::BufferWriter& w, const std::string& name, const std::string& pw,
                         const std::string& ip = "192.0.2.10") {
    // The request is a named local so that it stays alive while the coroutine uses it.
    auto r = request({{"X-Forwarded-For", ip}});
    return runSync(mgr_->login(w, r, name, pw));
  }
  // Call this after a successful login, when the header exists. In "vorn_sid=tok; Path=/" the
  // signs are at 8 and 12, so three characters are taken from position 9.
  static std::string tokenOf(const net::BufferWriter& w) {
    std::string c = w.headers().get("Set-Cookie");
    size_t eq = c.find('='), semi = c.find(';');
    return c.substr(eq + 1, semi - eq - 1);
  }
  net::Request withCookie(const std::string& token) { return request({{"Cookie", "vorn_sid=" + token}}); }
  // There are two layers to check: the outer result tells whether the lookup worked, the inner
  // optional whether somebody is signed in.
  Result<std::optional<NodeUser>> current(const std::string& token) {
    auto r = withCookie(token);
    return runSync(mgr_->currentUser(r));
  }

  // Order matters here: members are destroyed from last to first, and the store and manager below
  // point at the clock, credentials and pools.
  ManualClock clock_{kT0};
  // A low bcrypt cost, since every test in this group creates two users in SetUp.
  BcryptCredentials creds_{4};
  net::WorkerPools pools_;
  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<AuthManager> mgr_;
  int64_t alice_ = 0, bob_ = 0;
};

TEST_F(AuthManagerTest, DefaultsAndCookieOnSignIn) {
  EXPECT_EQ(mgr_->cookieName(), "vorn_sid");
  EXPECT_EQ(mgr_->cookiePath(), "/");
  // A zero lifetime selects the default of 720 hours, that is 30 days.
  AuthManager dflt(*store_, *store_, pools_, "", "", 0s);
  EXPECT_EQ(dflt.ttl(), 720h);

  net::BufferWriter w;
  // The name is given with blanks and capitals to show that login normalises it before looking up
  // the user.
  auto u = login(w, "  ALICE ", "Passw0rd");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->id, alice_);
  EXPECT_EQ(u->lastLoginAt, kT0);
  std::string tok = tokenOf(w);
  EXPECT_EQ(tok.size(), 43u);
  // 90.5 s: Expires at now + 90.5 s (whole seconds), Max-Age 90
  EXPECT_EQ(w.headers().get("Set-Cookie"), "vorn_sid=" + tok +
                                               "; Path=/; Expires=Tue, 14 Nov 2023 22:14:50 GMT; Max-Age=90; "
                                               "HttpOnly; SameSite=Lax");
  EXPECT_EQ(store_->getUserByID(alice_)->lastLoginAt, kT0);

  // the store holds only the hash
  auto cur = current(tok);
  ASSERT_TRUE(cur && cur->has_value());
  EXPECT_EQ((*cur)->username, "alice");
  // Looking up the raw token fails and looking up its hash succeeds, so a copy of the database
  // does not contain usable cookies.
  EXPECT_FALSE(store_->sessionUser(tok));
  EXPECT_TRUE(store_->sessionUser(hashToken(tok)));

  // expiry fixed at creation: 90 s later the session is gone
  clock_.advance(90s);
  cur = current(tok);
  ASSERT_TRUE(cur);
  EXPECT_FALSE(cur->has_value());
}

TEST_F(AuthManagerTest, SecureCookieBehindHTTPSProxy) {
  net::BufferWriter w;
  // The request is built here because the login helper sets its own headers and has no way to pass
  // the protocol.
  auto r = request({{"X-Forwarded-Proto", "https"}});
  ASSERT_TRUE(runSync(mgr_->login(w, r, "bob", "Passw0rd")));
  EXPECT_NE(w.headers().get("Set-Cookie").find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos);
}

TEST_F(AuthManagerTest, FailuresAndTheirCounting) {
  net::BufferWriter w;
  auto wrong = login(w, "alice", "Passw0rd1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "用户名或口令错误");
  auto unknown = login(w, "nobody", "Passw0rd");
  ASSERT_FALSE(unknown);
  // The text equals the one for a wrong password, so the answer does not reveal which names exist.
  EXPECT_EQ(unknown.error().text(), "用户名或口令错误");
  EXPECT_FALSE(w.headers().has("Set-Cookie"));

  // a disabled user is told so, and nothing is counted, however often
  ASSERT_TRUE(store_->setUserEnabled(bob_, false));
  // Six attempts are one more than the name limit. If they counted, the last would be answered
  // with the lock message.
  for (int i = 0; i < 6; ++i) {
    auto d = login(w, "bob", "whatever1", "198.51.100.7");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "该账号已被停用");
  }
  EXPECT_EQ(mgr_->limiter().allow("bob", "198.51.100.7").count(), 0);
}

TEST_F(AuthManagerTest, LockRefusesTheRightPasswordUntilTheWindowEnds) {
  net::BufferWriter w;
  // Failures fall at seconds 0 to 4 and the clock ends at second 5, which leaves 14 min 55 s of
  // the window opened by the first.
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(login(w, "alice", "wrong-pass1", "10.0.0." + std::to_string(i)));
    clock_.advance(1s);
  }
  auto locked = login(w, "alice", "Passw0rd", "10.0.0.99");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(), "失败次数过多，请 15 分钟后再试");  // 14m55s left
  EXPECT_FALSE(w.headers().has("Set-Cookie"));
  // This moves the clock to 14 min 40 s after the first failure, leaving 20 s, which the message
  // rounds up to one minute.
  clock_.advance(15min - 5s - 20s);
  EXPECT_EQ(login(w, "alice", "Passw0rd").error().text(), "失败次数过多，请 1 分钟后再试");
  clock_.advance(20s);
  // Succeeding at exactly 15 minutes shows that the two refused logins in between did not extend
  // the lock.
  ASSERT_TRUE(login(w, "alice", "Passw0rd"));
  // success cleared both keys
  EXPECT_EQ(mgr_->limiter().allow("alice", "192.0.2.10").count(), 0);
}

TEST_F(AuthManagerTest, LogoutDeletesTheSessionAndAlwaysClears) {
  net::BufferWriter w;
  ASSERT_TRUE(login(w, "alice", "Passw0rd"));
  std::string tok = tokenOf(w);

  net::BufferWriter out;
  auto r = withCookie(tok);
  runSync(mgr_->logout(out, r));
  EXPECT_EQ(out.headers().get("Set-Cookie"), "vorn_sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_FALSE(store_->sessionUser(hashToken(tok)));

  net::BufferWriter none;
  // Without a cookie there is no session to delete, yet the clearing header is still sent, so a
  // stale cookie disappears either way.
  auto bare = request({});
  runSync(mgr_->logout(none, bare));
  EXPECT_EQ(none.headers().get("Set-Cookie"), "vorn_sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST_F(AuthManagerTest, Guards) {
  net::BufferWriter w;
  ASSERT_TRUE(login(w, "alice", "Passw0rd"));
  std::string admin_tok = tokenOf(w);
  net::BufferWriter wb;
  ASSERT_TRUE(login(wb, "bob", "Passw0rd"));
  std::string bob_tok = tokenOf(wb);

  std::string seen;
  // Stands in for a protected page: it records who the guard put into the request, and its 204 can
  // be told apart from the statuses the guards write themselves.
  net::Handler inner = [&seen](net::Request& r, net::ResponseWriter& out) -> net::awaitable<void> {
    const NodeUser* u = userFromContext(r);
    seen = u ? u->username : "<none>";
    out.writeHeader(204);
    co_return;
  };
  auto page = mgr_->requirePage(inner);
  auto api = mgr_->requireSessionAPI(inner);
  // The session guard has to be the outer one, because it places the user in the request and the
  // admin guard then judges that user's role.
  auto admin = mgr_->requireSessionAPI(mgr_->requireAdminAPI(inner));

  // The request is taken by value and so lives until runSync has finished the handler; the tuple
  // holds status, Location, body and whether a cookie was set.
  auto run = [](const net::Handler& h, net::Request r) {
    net::BufferWriter out;
    runSync(h(r, out));
    return std::make_tuple(out.status(), out.headers().get("Location"), out.body(), out.headers().has("Set-Cookie"));
  };
  // Path and query are filled in because the page guard carries them into the redirect.
  auto page_req = [&](const std::string& cookie) {
    auto r = request({{"Cookie", cookie}});
    r.rawPath = "/batch_login";
    r.rawQuery = "tab=2";
    return r;
  };

  // signed in
  EXPECT_EQ(std::get<0>(run(api, withCookie(bob_tok))), 204);
  EXPECT_EQ(seen, "bob");
  EXPECT_EQ(std::get<0>(run(admin, withCookie(admin_tok))), 204);
  EXPECT_EQ(seen, "alice");

  // unknown token: 401, redirect, nothing cleared
  auto [st, loc, body, cleared] = run(api, withCookie("not-a-session"));
  EXPECT_EQ(st, 401);
  EXPECT_EQ(body, "{\"detail\":\"请先登录节点账号\"}\n");
  EXPECT_FALSE(cleared);
  auto p = run(page, page_req("vorn_sid=nope"));
  EXPECT_EQ(std::get<0>(p), 302);
  // The target is relative and loses its leading slash; "?" and "=" are escaped so that they stay
  // inside the next parameter.
  EXPECT_EQ(std::get<1>(p), "login?next=batch_login%3Ftab%3D2");

  // only the first cookie of the name counts
  EXPECT_EQ(std::get<0>(run(api, request({{"Cookie", "vorn_sid=x; vorn_sid=" + bob_tok}}))), 401);

  // not an admin
  seen.clear();
  auto a = run(admin, withCookie(bob_tok));
  EXPECT_EQ(std::get<0>(a), 403);
  EXPECT_EQ(std::get<2>(a), "{\"detail\":\"需要管理员权限\"}\n");
  EXPECT_TRUE(seen.empty());

  // demotion takes effect on the next request
  ASSERT_TRUE(store_->setUserRole(alice_, "user"));
  // The answer is 403 and not 401: the session is still valid, but the role is read again for each
  // request.
  EXPECT_EQ(std::get<0>(run(admin, withCookie(admin_tok))), 403);

  // a disabled user's live session is refused like a missing one, and ends
  ASSERT_TRUE(store_->setUserEnabled(bob_, false));
  auto d = run(api, withCookie(bob_tok));
  EXPECT_EQ(std::get<0>(d), 401);
  EXPECT_EQ(std::get<2>(d), "{\"detail\":\"请先登录节点账号\"}\n");
  // Enabling the user again must not revive the old cookie. The 401 that follows shows the session
  // itself was ended, not just refused while the user was disabled.
  ASSERT_TRUE(store_->setUserEnabled(bob_, true));
  EXPECT_EQ(std::get<0>(run(api, withCookie(bob_tok))), 401);
  EXPECT_EQ(std::get<0>(run(page, page_req("vorn_sid=" + bob_tok))), 302);
}

TEST_F(AuthManagerTest, CleanupLoopSweepsExpiredSessionsAndLogsTheCount) {
  ASSERT_TRUE(store_->createSession(hashToken("a"), alice_, 10s));
  ASSERT_TRUE(store_->createSession(hashToken("b"), alice_, 10s));
  ASSERT_TRUE(store_->createSession(hashToken("c"), alice_, 1h));
  // Exactly at the 10 s lifetime the first two sessions already count as expired, while the
  // one-hour session must survive.
  clock_.advance(10s);

  // The sink can be called from a pool thread while this thread inspects the lines.
  std::mutex mu;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    // The date takes 10 characters, the time 8, and each is followed by a blank: 20 in all.
    lines.emplace_back(l.substr(20));  // after "YYYY/MM/DD HH:MM:SS "
  });
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, cleanupSessionsLoop(*store_, pools_.db, 1ms), boost::asio::detached);
  // Stop right after the first sweep has logged: the loop then waits on its
  // timer, with no store call in flight.
  while (ioc.run_one()) {
    std::lock_guard lk(mu);
    if (!lines.empty()) break;
  }
  ioc.stop();
  // The worker that ran the sweep may still hold the loop's executor while
  // it finishes; the loop must outlive that.
  pools_.db.join();
  // The sink refers to local variables, so it is removed before they go out of scope, and after
  // the join, when no worker can still be logging.
  setLogSink(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"[node] 清理过期会话 2 条\n"});
  EXPECT_TRUE(store_->sessionUser(hashToken("c")));
}

}  // namespace
}  // namespace vorn
