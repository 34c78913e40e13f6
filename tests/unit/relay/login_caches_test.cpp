// The login caches' lifetime rules and the single-login owner choice.
#include <gmock/gmock.h>

#include "relay/login_caches.h"
#include "relay/single_login_owner.h"
#include "support/store_fixture.h"

namespace vorn::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

LoginData data(std::string_view userid) {
  auto o = std::make_shared<boost::json::object>();
  (*o)["userid"] = userid;
  return o;
}

TEST(SessionCache, EntryLivesThirtyMinutesFromItsLastPut) {
  ManualClock clock(kT0);
  SessionCache c(minutes(30), &clock);
  c.put("sid-1", data("u1"));
  clock.advance(minutes(20));
  ASSERT_NE(c.get("sid-1"), nullptr);  // reading does not restart the age
  c.put("sid-2", data("u2"));
  clock.advance(minutes(10));
  EXPECT_EQ(c.get("sid-1")->at("userid"), "u1");  // exactly 30 minutes: still there
  EXPECT_EQ(c.count(), 2u);
  clock.advance(seconds(1));
  EXPECT_EQ(c.get("sid-1"), nullptr);
  EXPECT_EQ(c.count(), 1u);

  // A later Put replaces the data and restarts the age.
  c.put("sid-2", data("u2b"));
  clock.advance(minutes(29));
  EXPECT_EQ(c.get("sid-2")->at("userid"), "u2b");
  EXPECT_EQ(c.count(), 1u);
  clock.advance(minutes(2));
  EXPECT_EQ(c.count(), 0u);
}

TEST(SessionCache, IgnoresEmptyIdAndAbsentDataAndKeepsAnyBytes) {
  ManualClock clock(kT0);
  SessionCache c(minutes(30), &clock);
  c.put("", data("u"));
  c.put("sid", nullptr);
  EXPECT_EQ(c.count(), 0u);
  EXPECT_EQ(c.get(""), nullptr);
  std::string odd("a\0b'; DROP--\n\xff", 15);
  c.put(odd, data("odd"));
  EXPECT_EQ(c.get(odd)->at("userid"), "odd");
  EXPECT_EQ(c.get(std::string("a")), nullptr);
}

TEST(SessionCache, NonPositiveLifetimeMeansThirtyMinutes) {
  ManualClock clock(kT0);
  SessionCache c(std::chrono::nanoseconds(0), &clock);
  c.put("sid", data("u"));
  clock.advance(minutes(30));
  EXPECT_NE(c.get("sid"), nullptr);
  clock.advance(seconds(1));
  EXPECT_EQ(c.get("sid"), nullptr);
}

TEST(OwnerCache, KeepsOwnersForThirtyMinutesAndIgnoresBadPuts) {
  ManualClock clock(kT0);
  OwnerCache c(minutes(-1), &clock);
  c.put("", 3);
  c.put("sid-0", 0);
  c.put("sid-neg", -4);
  EXPECT_EQ(c.count(), 0u);
  c.put("sid", 3);
  c.put("sid", 5);
  EXPECT_EQ(c.get("sid"), 5);
  EXPECT_EQ(c.get(""), 0);
  EXPECT_EQ(c.get("other"), 0);
  clock.advance(minutes(30) + seconds(1));
  EXPECT_EQ(c.get("sid"), 0);
  EXPECT_EQ(c.count(), 0u);
}

class SingleLoginOwnerTest : public StoreTest {
 protected:
  std::string resolve(std::string_view setting) {
    auto u = resolveSingleLoginOwner(store(), setting);
    return u ? u->username : "error: " + u.error().text();
  }
  bool logged(std::string_view setting) {
    std::string want = "[node] -single-login-owner=" + std::string(setting) + " 未匹配到用户，回退到最小 id 的管理员";
    for (auto& l : logs_.lines())
      if (l == want) return true;
    return false;
  }
  LogCapture logs_;
};

TEST_F(SingleLoginOwnerTest, NoAdministratorIsNotFound) {
  auto u = resolveSingleLoginOwner(store(), "");
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().is(ErrKind::NotFound));
  addUser("plain", "user");
  EXPECT_TRUE(resolveSingleLoginOwner(store(), "nobody").error().is(ErrKind::NotFound));
}

TEST_F(SingleLoginOwnerTest, IdThenNameThenLowestEnabledAdmin) {
  int64_t first = addUser("first", "admin");
  int64_t second = addUser("second", "admin");
  addUser("carol", "user");
  int64_t named = addUser(std::to_string(second + 1000), "user");  // a name that reads as an id nobody has
  ASSERT_TRUE(store().setUserEnabled(first, false));

  struct Case {
    std::string setting;
    std::string owner;
    bool logged;
  } cases[] = {
      {"", "second", false},                                // lowest enabled admin
      {"   ", "second", false},
      {std::to_string(first), "first", false},              // by id, even disabled
      {" " + std::to_string(second) + "\t", "second", false},
      {"CAROL", "carol", false},                            // by name, case ignored
      {std::to_string(second + 1000), std::to_string(second + 1000), false},  // no such id, but a name
      {"nobody", "second", true},
      {"99999999999999999999", "second", true},             // too big for an id, no such name
  };
  for (auto& c : cases) EXPECT_EQ(resolve(c.setting), c.owner) << "setting '" << c.setting << "'";
  EXPECT_TRUE(logged("nobody"));
  EXPECT_TRUE(logged("99999999999999999999"));
  EXPECT_EQ(logs_.lines().size(), 2u);  // only the misses log
  (void)named;
}

}  // namespace
}  // namespace vorn::testing
