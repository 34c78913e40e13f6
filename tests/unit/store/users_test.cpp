// Node users, page sessions and the tokens they use.
#include "support/store_fixture.h"
#include "base/token_gen.h"

namespace vorn::testing {
namespace {

using StoreUsersTest = StoreTest;

bool IsBase64Url(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

TEST(TokenGen, RandomTokenApiTokenAndHash) {
  for (int i = 0; i < 20; ++i) {
    auto t = randomToken(32);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 43u);
    EXPECT_TRUE(IsBase64Url(*t)) << *t;
  }
  EXPECT_EQ(randomToken(1)->size(), 2u);
  EXPECT_EQ(randomToken(2)->size(), 3u);
  auto api = newAPIToken();
  ASSERT_TRUE(api);
  EXPECT_EQ(api->size(), 48u);
  EXPECT_TRUE(text::has_prefix(*api, "vorn_"));
  EXPECT_NE(*newAPIToken(), *api);
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(StoreUsersTest, CreateUserTrimsAndIgnoresCaseForUniqueness) {
  auto u = store().CreateUser("  bob  ", "password1", " ADMIN ");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->username, "bob");
  EXPECT_EQ(u->role, "admin");
  EXPECT_TRUE(u->IsAdmin());
  EXPECT_TRUE(u->enabled);
  EXPECT_EQ(u->api_token.size(), 48u);
  EXPECT_TRUE(text::has_prefix(u->api_token, "vorn_"));
  EXPECT_EQ(u->api_token_at, kT0);
  EXPECT_EQ(u->created_at, kT0);
  EXPECT_EQ(u->last_login_at, 0);
  EXPECT_EQ(u->password_hash, "hash:password1");

  auto dup = store().CreateUser("Bob", "password1", "");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(ErrKind::Conflict));
  EXPECT_EQ(dup.error().text(), "记录冲突: 用户名 Bob 已存在");

  for (const char* name : {"BOB", " bob ", "bOb"}) {
    auto found = store().GetUserByName(name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->id, u->id);
  }
  EXPECT_TRUE(store().GetUserByName("bobby").error().is(ErrKind::NotFound));
}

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
  for (const auto& c : cases) {
    auto r = store().CreateUser(c.name, c.password, c.role);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_EQ(*store().CountUsers(), 0);

  int64_t id = AddUser("carol");
  EXPECT_EQ(store().SetUserPassword(id, "short").error().text(), "口令至少 8 位");
  EXPECT_EQ(store().SetUserRole(id, "root").error().text(), "角色只能是 admin 或 user");
  EXPECT_EQ(QueryText("SELECT password_hash || role FROM node_users"), "hash:password1user");
}

TEST_F(StoreUsersTest, TokenLookupAndReset) {
  auto u = *store().CreateUser("dave", "password1", "user");
  auto found = store().GetUserByToken("  " + u.api_token + " ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, u.id);

  clock_.set_unix(kT0 + 60);
  auto reset = store().ResetUserToken(u.id);
  ASSERT_TRUE(reset);
  EXPECT_NE(reset->api_token, u.api_token);
  EXPECT_EQ(reset->api_token_at, kT0 + 60);
  EXPECT_TRUE(store().GetUserByToken(reset->api_token));

  ASSERT_TRUE(store().SetUserEnabled(u.id, false));
  for (const std::string& t : {u.api_token, reset->api_token, std::string("   "), std::string()})
    EXPECT_TRUE(store().GetUserByToken(t).error().is(ErrKind::NotFound)) << t;
  EXPECT_TRUE(store().ResetUserToken(999).error().is(ErrKind::NotFound));
}

TEST_F(StoreUsersTest, ChangesOnMissingIds) {
  EXPECT_TRUE(store().SetUserPassword(999, "password1").error().is(ErrKind::NotFound));
  EXPECT_TRUE(store().SetUserRole(999, "admin").error().is(ErrKind::NotFound));
  EXPECT_TRUE(store().SetUserEnabled(999, true).error().is(ErrKind::NotFound));
  EXPECT_TRUE(store().TouchUserLogin(999));
  auto del = store().DeleteUser(999);
  ASSERT_TRUE(del);
  EXPECT_FALSE(*del);

  int64_t id = AddUser("erin");
  ASSERT_TRUE(store().SetUserPassword(id, "password2"));
  ASSERT_TRUE(store().SetUserRole(id, "Admin"));
  clock_.set_unix(kT0 + 5);
  ASSERT_TRUE(store().TouchUserLogin(id));
  auto u = *store().GetUserByID(id);
  EXPECT_EQ(u.password_hash, "hash:password2");
  EXPECT_EQ(u.role, "admin");
  EXPECT_EQ(u.last_login_at, kT0 + 5);
  EXPECT_TRUE(store().GetUserByID(999).error().is(ErrKind::NotFound));
}

TEST_F(StoreUsersTest, ListCountAndAdminUserID) {
  EXPECT_TRUE(store().ListUsers()->empty());
  EXPECT_TRUE(store().AdminUserID().error().is(ErrKind::NotFound));
  int64_t u1 = AddUser("user1");
  int64_t a1 = AddUser("admin1", "admin");
  int64_t a2 = AddUser("admin2", "admin");
  EXPECT_EQ(*store().CountUsers(), 3);
  auto list = *store().ListUsers();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, u1);
  EXPECT_EQ(list[2].id, a2);

  EXPECT_EQ(*store().AdminUserID(), a1);
  ASSERT_TRUE(store().SetUserEnabled(a1, false));
  EXPECT_EQ(*store().AdminUserID(), a2);
  ASSERT_TRUE(store().SetUserEnabled(a2, false));
  EXPECT_TRUE(store().AdminUserID().error().is(ErrKind::NotFound));

  // Ids are never reused.
  ASSERT_TRUE(store().DeleteUser(a2));
  EXPECT_GT(AddUser("admin3"), a2);
}

TEST_F(StoreUsersTest, SessionLifetimeAndExpiryAtTheExactSecond) {
  int64_t id = AddUser("frank");
  struct Case {
    const char* hash;
    std::chrono::nanoseconds lifetime;
    int64_t want;
  } cases[] = {
      {"h-zero", std::chrono::seconds(0), 2'592'000},
      {"h-negative", std::chrono::seconds(-3), 2'592'000},
      {"h-fraction", std::chrono::milliseconds(90'500), 90},
      {"h-hour", std::chrono::hours(1), 3600},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store().CreateSession(c.hash, id, c.lifetime));
    EXPECT_EQ(QueryInt(std::string("SELECT expires_at - created_at FROM node_sessions WHERE token_hash = '") +
                       c.hash + "'"),
              c.want)
        << c.hash;
  }

  clock_.set_unix(kT0 + 89);
  auto live = store().SessionUser("h-fraction");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->id, id);
  EXPECT_EQ(QueryInt("SELECT last_seen FROM node_sessions WHERE token_hash = 'h-fraction'"), kT0 + 89);

  clock_.set_unix(kT0 + 90);
  EXPECT_TRUE(store().SessionUser("h-fraction").error().is(ErrKind::NotFound));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM node_sessions WHERE token_hash = 'h-fraction'"), 0);

  EXPECT_TRUE(store().SessionUser("").error().is(ErrKind::NotFound));
  EXPECT_TRUE(store().SessionUser("unknown").error().is(ErrKind::NotFound));
}

TEST_F(StoreUsersTest, DisabledUsersSessionIsForbiddenAndSurvives) {
  int64_t id = AddUser("gina");
  ASSERT_TRUE(store().CreateSession("h", id, std::chrono::hours(1)));
  ASSERT_TRUE(store().SetUserEnabled(id, false));
  auto r = store().SessionUser("h");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKind::Forbidden));
  EXPECT_EQ(r.error().text(), "无权访问该记录: 该账号已被停用");
  ASSERT_TRUE(store().SetUserEnabled(id, true));
  EXPECT_TRUE(store().SessionUser("h"));
}

TEST_F(StoreUsersTest, CreateDeleteAndCleanupSessions) {
  int64_t id = AddUser("hank");
  EXPECT_EQ(store().CreateSession("", id, std::chrono::hours(1)).error().text(), "会话令牌为空");
  auto fk = store().CreateSession("h-x", 999, std::chrono::hours(1));
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().kind(), ErrKind::Plain);

  ASSERT_TRUE(store().CreateSession("h-short", id, std::chrono::seconds(10)));
  ASSERT_TRUE(store().CreateSession("h-long", id, std::chrono::seconds(20)));
  ASSERT_TRUE(store().CreateSession("h-gone", id, std::chrono::seconds(20)));
  EXPECT_EQ(*store().CleanupSessions(), 0);
  EXPECT_TRUE(*store().DeleteSession("h-gone"));
  EXPECT_FALSE(*store().DeleteSession("h-gone"));
  clock_.set_unix(kT0 + 10);
  EXPECT_EQ(*store().CleanupSessions(), 1);
  EXPECT_EQ(QueryText("SELECT group_concat(token_hash) FROM node_sessions"), "h-long");
}

}  // namespace
}  // namespace vorn::testing
