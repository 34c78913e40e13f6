// Node users, page sessions and the tokens they use.
#include "support/store_fixture.h"
#include "base/token_gen.h"

namespace vorn::testing {
namespace {

using StoreUsersTest = StoreTest;

// An empty string passes, and the padding sign '=' fails like '+' and '/', so callers check the
// length on their own.
bool isBase64Url(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

TEST(TokenGen, RandomTokenApiTokenAndHash) {
  for (int i = 0; i < 20; ++i) {
    auto t = randomToken(32);
    ASSERT_TRUE(t);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, with no padding.
    EXPECT_EQ(t->size(), 43u);
    EXPECT_TRUE(isBase64Url(*t)) << *t;
  }
  // The short sizes pin the rounding up: 8 bits need 2 characters and 16 bits need 3.
  EXPECT_EQ(randomToken(1)->size(), 2u);
  EXPECT_EQ(randomToken(2)->size(), 3u);
  auto api = newAPIToken();
  ASSERT_TRUE(api);
  // The 5 characters of "vorn_" plus the 43 of a 32-byte token.
  EXPECT_EQ(api->size(), 48u);
  EXPECT_TRUE(text::hasPrefix(*api, "vorn_"));
  EXPECT_NE(*newAPIToken(), *api);
  // A fixed digest catches a change of algorithm or encoding, which comparing two calls of
  // hashToken would miss.
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(StoreUsersTest, CreateUserTrimsAndIgnoresCaseForUniqueness) {
  // The name loses its outer blanks before it is stored, and the role goes through
  // FakeCredentials::normalizeRole, which turns " ADMIN " into "admin".
  auto u = store().createUser("  bob  ", "password1", " ADMIN ");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->username, "bob");
  EXPECT_EQ(u->role, "admin");
  EXPECT_TRUE(u->isAdmin());
  EXPECT_TRUE(u->enabled);
  EXPECT_EQ(u->apiToken.size(), 48u);
  EXPECT_TRUE(text::hasPrefix(u->apiToken, "vorn_"));
  EXPECT_EQ(u->apiTokenAt, kT0);
  EXPECT_EQ(u->createdAt, kT0);
  EXPECT_EQ(u->lastLoginAt, 0);
  EXPECT_EQ(u->passwordHash, "hash:password1");

  // The empty role is valid and means "user", so only the name can cause this failure. The message
  // shows the name as typed, "Bob", not the stored "bob".
  auto dup = store().createUser("Bob", "password1", "");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(ErrKind::Conflict));
  EXPECT_EQ(dup.error().text(), "记录冲突: 用户名 Bob 已存在");

  for (const char* name : {"BOB", " bob ", "bOb"}) {
    auto found = store().getUserByName(name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->id, u->id);
  }
  // The lookup ignores case and outer blanks but still compares the whole name: "bob" is not found
  // as a prefix of "bobby".
  EXPECT_TRUE(store().getUserByName("bobby").error().is(ErrKind::NotFound));
}

// Errors of the credential policy must reach the caller with their text unchanged, without the
// prefix that the store's own conflict message carries, and before any row is written or altered.
TEST_F(StoreUsersTest, RuleFailuresPassThroughAndWriteNothing) {
  struct Case {
    const char* name;
    const char* password;
    const char* role;
    const char* want;
  } cases[] = {
      {" ab ", "password1", "", "用户名长度需在 3-32 位之间"},
      {"carol", "short", "", "口令至少 8 位"},
      {"carol", "password1", "root", "角色只能是 admin 或 user"},
  };
  // " ab " has 4 characters and would pass the minimum of 3 as typed. It fails only because the
  // store trims it to "ab" before asking the policy.
  for (const auto& c : cases) {
    auto r = store().createUser(c.name, c.password, c.role);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_EQ(*store().countUsers(), 0);

  int64_t id = addUser("carol");
  EXPECT_EQ(store().setUserPassword(id, "short").error().text(), "口令至少 8 位");
  EXPECT_EQ(store().setUserRole(id, "root").error().text(), "角色只能是 admin 或 user");
  // One read covers both refused changes: the stored hash "hash:password1" is joined to the role
  // "user", and a write to either column would alter the text.
  EXPECT_EQ(queryText("SELECT password_hash || role FROM node_users"), "hash:password1user");
}

TEST_F(StoreUsersTest, TokenLookupAndReset) {
  auto u = *store().createUser("dave", "password1", "user");
  auto found = store().getUserByToken("  " + u.apiToken + " ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, u.id);

  // Moving the clock tells the time of the reset from the time of creation, which would otherwise
  // both be kT0.
  clock_.setUnix(kT0 + 60);
  auto reset = store().resetUserToken(u.id);
  ASSERT_TRUE(reset);
  EXPECT_NE(reset->apiToken, u.apiToken);
  EXPECT_EQ(reset->apiTokenAt, kT0 + 60);
  EXPECT_TRUE(store().getUserByToken(reset->apiToken));

  ASSERT_TRUE(store().setUserEnabled(u.id, false));
  // The token of a disabled user gives NotFound, just like a replaced or blank one. A session
  // lookup differs here: it answers Forbidden for a disabled user.
  for (const std::string& t : {u.apiToken, reset->apiToken, std::string("   "), std::string()})
    EXPECT_TRUE(store().getUserByToken(t).error().is(ErrKind::NotFound)) << t;
  EXPECT_TRUE(store().resetUserToken(999).error().is(ErrKind::NotFound));
}

// The three setters report a missing id as NotFound, while touchUserLogin succeeds without effect
// and deleteUser succeeds with false.
TEST_F(StoreUsersTest, ChangesOnMissingIds) {
  EXPECT_TRUE(store().setUserPassword(999, "password1").error().is(ErrKind::NotFound));
  EXPECT_TRUE(store().setUserRole(999, "admin").error().is(ErrKind::NotFound));
  EXPECT_TRUE(store().setUserEnabled(999, true).error().is(ErrKind::NotFound));
  EXPECT_TRUE(store().touchUserLogin(999));
  auto del = store().deleteUser(999);
  ASSERT_TRUE(del);
  EXPECT_FALSE(*del);

  int64_t id = addUser("erin");
  ASSERT_TRUE(store().setUserPassword(id, "password2"));
  ASSERT_TRUE(store().setUserRole(id, "Admin"));
  clock_.setUnix(kT0 + 5);
  ASSERT_TRUE(store().touchUserLogin(id));
  auto u = *store().getUserByID(id);
  EXPECT_EQ(u.passwordHash, "hash:password2");
  EXPECT_EQ(u.role, "admin");
  EXPECT_EQ(u.lastLoginAt, kT0 + 5);
  EXPECT_TRUE(store().getUserByID(999).error().is(ErrKind::NotFound));
}

TEST_F(StoreUsersTest, ListCountAndAdminUserID) {
  EXPECT_TRUE(store().listUsers()->empty());
  EXPECT_TRUE(store().adminUserID().error().is(ErrKind::NotFound));
  int64_t u1 = addUser("user1");
  int64_t a1 = addUser("admin1", "admin");
  int64_t a2 = addUser("admin2", "admin");
  EXPECT_EQ(*store().countUsers(), 3);
  auto list = *store().listUsers();
  ASSERT_EQ(list.size(), 3u);
  // The list comes in order of creation, whatever the role: user1 is first and admin2 last.
  EXPECT_EQ(list[0].id, u1);
  EXPECT_EQ(list[2].id, a2);

  // The lowest id is u1, but that is no admin. The first enabled admin is chosen, so disabling a1
  // passes the choice to a2, and with both disabled there is none.
  EXPECT_EQ(*store().adminUserID(), a1);
  ASSERT_TRUE(store().setUserEnabled(a1, false));
  EXPECT_EQ(*store().adminUserID(), a2);
  ASSERT_TRUE(store().setUserEnabled(a2, false));
  EXPECT_TRUE(store().adminUserID().error().is(ErrKind::NotFound));

  // Ids are never reused.
  ASSERT_TRUE(store().deleteUser(a2));
  // a2 was the highest id. SQLite by default gives a new row the largest existing rowid plus one,
  // which would hand out a2 again here; deleting an earlier user would not show this.
  EXPECT_GT(addUser("admin3"), a2);
}

TEST_F(StoreUsersTest, SessionLifetimeAndExpiryAtTheExactSecond) {
  int64_t id = addUser("frank");
  struct Case {
    const char* hash;
    std::chrono::nanoseconds lifetime;
    // The wanted lifetime in whole seconds. Zero and negative lifetimes fall back to the default
    // of 30 * 86400 = 2'592'000, and 90.5 seconds are cut to 90, not rounded up.
    int64_t want;
  } cases[] = {
      {"h-zero", std::chrono::seconds(0), 2'592'000},
      {"h-negative", std::chrono::seconds(-3), 2'592'000},
      {"h-fraction", std::chrono::milliseconds(90'500), 90},
      {"h-hour", std::chrono::hours(1), 3600},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store().createSession(c.hash, id, c.lifetime));
    EXPECT_EQ(queryInt(std::string("SELECT expires_at - created_at FROM node_sessions WHERE token_hash = '") +
                       c.hash + "'"),
              c.want)
        << c.hash;
  }

  // The last live second: the session ends at kT0 + 90, and that second itself no longer counts. A
  // successful lookup also moves last_seen to the current time.
  clock_.setUnix(kT0 + 89);
  auto live = store().sessionUser("h-fraction");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->id, id);
  EXPECT_EQ(queryInt("SELECT last_seen FROM node_sessions WHERE token_hash = 'h-fraction'"), kT0 + 89);

  clock_.setUnix(kT0 + 90);
  EXPECT_TRUE(store().sessionUser("h-fraction").error().is(ErrKind::NotFound));
  // The failed lookup itself removed the expired row; cleanupSessions has not run in this test.
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM node_sessions WHERE token_hash = 'h-fraction'"), 0);

  EXPECT_TRUE(store().sessionUser("").error().is(ErrKind::NotFound));
  EXPECT_TRUE(store().sessionUser("unknown").error().is(ErrKind::NotFound));
}

// Disabling a user blocks the session but must not delete it: once the user is enabled again, the
// same hash works without a new login.
TEST_F(StoreUsersTest, DisabledUsersSessionIsForbiddenAndSurvives) {
  int64_t id = addUser("gina");
  ASSERT_TRUE(store().createSession("h", id, std::chrono::hours(1)));
  ASSERT_TRUE(store().setUserEnabled(id, false));
  auto r = store().sessionUser("h");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKind::Forbidden));
  EXPECT_EQ(r.error().text(), "无权访问该记录: 该账号已被停用");
  ASSERT_TRUE(store().setUserEnabled(id, true));
  EXPECT_TRUE(store().sessionUser("h"));
}

TEST_F(StoreUsersTest, CreateDeleteAndCleanupSessions) {
  int64_t id = addUser("hank");
  EXPECT_EQ(store().createSession("", id, std::chrono::hours(1)).error().text(), "会话令牌为空");
  // No user has id 999. The refusal has the kind Plain, not the NotFound that the setters give for
  // a missing user.
  auto fk = store().createSession("h-x", 999, std::chrono::hours(1));
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().kind(), ErrKind::Plain);

  ASSERT_TRUE(store().createSession("h-short", id, std::chrono::seconds(10)));
  ASSERT_TRUE(store().createSession("h-long", id, std::chrono::seconds(20)));
  ASSERT_TRUE(store().createSession("h-gone", id, std::chrono::seconds(20)));
  EXPECT_EQ(*store().cleanupSessions(), 0);
  EXPECT_TRUE(*store().deleteSession("h-gone"));
  EXPECT_FALSE(*store().deleteSession("h-gone"));
  // At this exact second h-short (10 seconds) has expired and h-long (20 seconds) has not, so the
  // cleanup counts one row. It uses the same boundary as sessionUser.
  clock_.setUnix(kT0 + 10);
  EXPECT_EQ(*store().cleanupSessions(), 1);
  EXPECT_EQ(queryText("SELECT group_concat(token_hash) FROM node_sessions"), "h-long");
}

}  // namespace
}  // namespace vorn::testing
