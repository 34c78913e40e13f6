// The hourly usage history: local hour buckets, the four counts summed per
// owner, account and hour, the batch inside a caller's transaction, and
// retention with pruning.
#include <fmt/format.h>

#include "store/usage.h"
#include "support/store_fixture.h"
#include "support/zone_guard.h"

namespace vorn::testing {
namespace {

TEST(UsageHour, StartsAtTheLocalClockHour) {
  struct Case {
    const char* zone;
    int64_t at;
    int64_t want;
  } cases[] = {
      {"UTC", 1710053999, 1710050400},
      {"UTC", 1710054000, 1710054000},
      // +05:30: 10:15 local starts at 10:00 local, 04:30Z
      {"Asia/Kolkata", 1704084300, 1704083400},
      {"Asia/Kolkata", 1704083399, 1704079800},
      // +05:45: 09:59 local starts at 03:15Z
      {"Asia/Kathmandu", 1704082440, 1704078900},
      // spring forward: 01:59:59 EST, then 03:00 EDT begins its own hour
      {"America/New_York", 1710053999, 1710050400},
      {"America/New_York", 1710054000, 1710054000},
      // fall back: 01:30 EDT and 01:30 EST are two hours, not one
      {"America/New_York", 1730611800, 1730610000},
      {"America/New_York", 1730615400, 1730613600},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(usageHourOf(c.at), c.want) << c.zone << " " << c.at;
  }
}

TEST(UsageHour, RangesStepBackOneLocalHourAcrossDaylightChanges) {
  ZoneGuard zone("America/New_York");
  EXPECT_EQ(usageHours(1710054000 + 10, 3), (std::vector<int64_t>{1710046800, 1710050400, 1710054000}));
  EXPECT_EQ(usageHours(1730615400, 3), (std::vector<int64_t>{1730606400, 1730610000, 1730613600}));
  auto week = usageHours(1730615400, 168);
  ASSERT_EQ(week.size(), 168u);
  for (size_t i = 1; i < week.size(); ++i) EXPECT_EQ(week[i] - week[i - 1], 3600) << i;
  EXPECT_TRUE(usageHours(1730615400, 0).empty());
}

std::string show(const UsageCount& u) {
  return fmt::format("{}/{}/{} {},{},{},{}", u.ownerId, u.xcx, u.hour, u.ok, u.failed, u.exhausted, u.switched);
}

class StoreUsageTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    alice_ = addUser("alice");
    bob_ = addUser("bob");
    h0_ = usageHourOf(kT0);
    h1_ = h0_ + 3600;
  }

  std::vector<std::string> read(UsageQuery q, UsageGroup g) {
    if (q.to == 0) q.to = h1_ + 3600;
    auto rows = store().readUsage(q, g);
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::string> out;
    if (rows)
      for (const auto& u : *rows) out.push_back(show(u));
    return out;
  }
  int64_t rowCount() { return queryInt("SELECT COUNT(*) FROM usage_hourly"); }

  ZoneGuard zone_{"UTC"};
  int64_t alice_ = 0, bob_ = 0, h0_ = 0, h1_ = 0;
};

TEST_F(StoreUsageTest, CountsSumPerOwnerAccountAndHour) {
  ASSERT_TRUE(store().recordUsage({{alice_, "dev-a", h0_, 3, 1, 0, 0},
                                   {alice_, "", h0_, 0, 0, 2, 0},
                                   {alice_, "dev-a", h0_, 1, 0, 0, 1},
                                   {bob_, "dev-b", h1_, 5, 0, 0, 0},
                                   {alice_, "dev-z", h1_, 0, 0, 0, 0}}));
  ASSERT_TRUE(store().recordUsage({{alice_, "dev-a", h0_, 1, 1, 0, 0}}));
  EXPECT_EQ(rowCount(), 3);  // the all-zero count wrote nothing

  auto a = std::to_string(alice_), b = std::to_string(bob_), t0 = std::to_string(h0_), t1 = std::to_string(h1_);
  EXPECT_EQ(read({}, UsageGroup::HourAccount),
            (std::vector<std::string>{a + "//" + t0 + " 0,0,2,0", a + "/dev-a/" + t0 + " 5,2,0,1",
                                      b + "/dev-b/" + t1 + " 5,0,0,0"}));
  EXPECT_EQ(read({}, UsageGroup::Hour), (std::vector<std::string>{"0//" + t0 + " 5,2,2,1", "0//" + t1 + " 5,0,0,0"}));
  EXPECT_EQ(read({}, UsageGroup::Owner), (std::vector<std::string>{a + "//0 5,2,2,1", b + "//0 5,0,0,0"}));
  EXPECT_EQ(read({.ownerId = alice_}, UsageGroup::Account),
            (std::vector<std::string>{a + "//0 0,0,2,0", a + "/dev-a/0 5,2,0,1"}));
  // Another owner's account reads as nothing; the range is [from, to).
  EXPECT_TRUE(read({.ownerId = alice_, .xcx = "dev-b"}, UsageGroup::Hour).empty());
  EXPECT_EQ(read({.xcx = "dev-b"}, UsageGroup::Hour), (std::vector<std::string>{"0//" + t1 + " 5,0,0,0"}));
  EXPECT_EQ(read({.from = h1_}, UsageGroup::Owner), (std::vector<std::string>{b + "//0 5,0,0,0"}));
  EXPECT_EQ(read({.from = h0_, .to = h1_}, UsageGroup::Owner), (std::vector<std::string>{a + "//0 5,2,2,1"}));
}

// The meter adds its counts inside its quota commit: they go with that
// transaction, and a failing batch leaves the caller's writes standing.
TEST_F(StoreUsageTest, BatchRidesOnTheCallersTransaction) {
  const std::vector<UsageCount> counts = {{alice_, "dev-a", h0_, 1, 0, 0, 0}, {alice_, "boom", h0_, 1, 0, 0, 0}};
  {
    auto tx = sqlite::Transaction::begin(raw(), true);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(addUsageCounts(raw(), std::span(counts).first(1)));
  }  // rolled back
  EXPECT_EQ(rowCount(), 0);

  exec("CREATE TRIGGER usage_boom BEFORE INSERT ON usage_hourly WHEN NEW.xcx = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  {
    auto tx = sqlite::Transaction::begin(raw(), true);
    ASSERT_TRUE(tx);
    exec("INSERT INTO meta(key, value) VALUES('caller', 'kept')");
    auto st = addUsageCounts(raw(), counts);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("写入用量失败: "), std::string::npos) << st.error().text();
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(rowCount(), 0);  // all or none
  EXPECT_EQ(queryText("SELECT value FROM meta WHERE key = 'caller'"), "kept");
}

TEST_F(StoreUsageTest, PruningKeepsTheRetentionAndRunsAtMostHourly) {
  using std::chrono::hours;
  EXPECT_EQ(store().usageRetention(), hours(720));
  int64_t now = kT0;
  int64_t gone = usageHourOf(now - 721 * 3600), edge = usageHourOf(now - 720 * 3600), live = usageHourOf(now);
  ASSERT_TRUE(store().recordUsage({{alice_, "a", gone, 1}, {alice_, "a", edge, 1}, {alice_, "a", live, 1}}));
  auto n = store().pruneUsage();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);  // the hour still partly inside the retention stays
  EXPECT_EQ(queryInt("SELECT MIN(hour) FROM usage_hourly"), edge);

  ASSERT_TRUE(store().recordUsage({{alice_, "a", gone, 1}}));
  clock_.setUnix(now + 3599);
  EXPECT_EQ(*store().pruneUsage(), 0);  // too soon
  EXPECT_EQ(rowCount(), 3);
  clock_.setUnix(now + 3600);
  EXPECT_EQ(*store().pruneUsage(), 2);
  EXPECT_EQ(rowCount(), 1);

  // 0 keeps none: nothing is written, and the next pruning empties the table.
  store().setUsageRetention(hours(0));
  ASSERT_TRUE(store().recordUsage({{alice_, "a", live, 1}}));
  EXPECT_EQ(queryInt("SELECT ok FROM usage_hourly"), 1);
  clock_.setUnix(now + 7200);
  EXPECT_EQ(*store().pruneUsage(), 1);
  EXPECT_EQ(rowCount(), 0);
}

}  // namespace
}  // namespace vorn::testing
