// The quota policy, its snapshot and the quota helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "base/json.h"
#include "base/timefmt.h"
#include "store/quota.h"
#include "store/store.h"
#include "support/zone_guard.h"

namespace vorn {
namespace {

using testing::ZoneGuard;

// A repository in memory for snapshotOf: it hands out the prepared items, remembers the owner it
// was asked for, and can be told to fail.
class FakeQuotaRepo : public QuotaRepo {
 public:
  Result<QuotaItems> quotaByOwner(int64_t owner) override {
    lastOwner = owner;
    if (fail) return Error("database is locked");
    return items;
  }
  Result<QuotaResult> quotaStatus(std::string_view) override { return QuotaResult{}; }
  Result<QuotaResult> takeQuota(std::string_view) override { return QuotaResult{}; }
  QuotaItems items;
  bool fail = false;
  // Starts at -1 because 0 is an owner value the tests pass themselves.
  int64_t lastOwner = -1;
};

// The limit is always 10, different from the 12 and 20 the tests pass in, so a limit that was not
// replaced would be noticed. The exhausted flag is left as it is by default.
QuotaItem item(const std::string& key, int64_t used, int64_t remaining, int64_t resetUnix = 0) {
  QuotaItem q;
  q.key = key;
  q.used = used;
  q.limit = 10;
  q.remaining = remaining;
  q.resetUnix = resetUnix;
  return q;
}

TEST(QuotaPolicy, LimitDefaultsAndWindow) {
  EXPECT_EQ(QuotaPolicy::of(0).limit, 100);
  EXPECT_EQ(QuotaPolicy::of(-3).limit, 100);
  QuotaPolicy q = QuotaPolicy::of(7);
  EXPECT_EQ(q.limit, 7);
  EXPECT_EQ(q.window, std::chrono::hours(1));
  EXPECT_EQ(q.windowText(), "1 小时");
}

// The rule at the edges: counting, reading and picking, W = 3600, L = 3.
TEST(QuotaPolicy, RuleAtTheEdges) {
  const QuotaPolicy p = QuotaPolicy::of(3);
  const int64_t t0 = 1'000'000;
  // A window is given as whether a row exists, its start and its use. over stands for an account
  // that was counted past its limit.
  const QuotaWindow none, two{true, t0, 2}, full{true, t0, 3}, over{true, t0, 5};
  struct Case {
    const char* name;
    QuotaWindow w;
    // Units held by calls still in flight. They weigh on pickable alone: with 2 used and 1 held, 2
    // + 1 reaches the limit of 3 and the account is passed over, while resultOf still reports 2.
    // When the window is over, use drops to 0 but held units still count, so 2 held leave room and
    // 3 do not.
    int64_t at, reserved;
    int64_t used;        // resultOf's used
    bool exhausted;      // resultOf's exhausted
    int64_t resetAt;     // resultOf's resetAt (0: none)
    bool pickable;
    int64_t afterCount;  // used after count(at, 1)
    int64_t startAfter;  // windowStart after count(at, 1)
  } cases[] = {
      {"no row", none, t0, 0, 0, false, 0, true, 1, t0},
      {"live, room left", two, t0 + 10, 0, 2, false, t0 + 3600, true, 3, t0},
      {"live, room held by a call in flight", two, t0 + 10, 1, 2, false, t0 + 3600, false, 3, t0},
      {"used up", full, t0 + 3599, 0, 3, true, t0 + 3600, false, 4, t0},
      {"past the limit", over, t0 + 1, 0, 5, true, t0 + 3600, false, 6, t0},
      {"the W-th second: over", full, t0 + 3600, 0, 0, false, 0, true, 1, t0 + 3600},
      {"over, reservations still count", full, t0 + 7200, 2, 0, false, 0, true, 1, t0 + 7200},
      {"over, every unit held", full, t0 + 7200, 3, 0, false, 0, false, 1, t0 + 7200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuotaResult r = p.resultOf("k", c.w, c.at);
    EXPECT_EQ(r.limit, 3);
    EXPECT_EQ(r.used, c.used);
    // Never negative: with 5 used of 3 the difference is -2 and remaining is 0.
    EXPECT_EQ(r.remaining, std::max<int64_t>(3 - c.used, 0));
    EXPECT_EQ(r.exhausted, c.exhausted);
    EXPECT_EQ(r.resetAt, c.resetAt);
    EXPECT_EQ(p.pickable(c.w, c.at, c.reserved), c.pickable);
    // count changes the window it is given, so it works on a copy. In a live window it adds to
    // used and keeps the start; without a row, or after the end, it begins again at the given
    // moment.
    QuotaWindow w = c.w;
    p.count(w, c.at, 1);
    EXPECT_EQ(w.used, c.afterCount);
    EXPECT_EQ(w.windowStart, c.startAfter);
  }
  // A limit below 1 is the default; the item form carries the moments as text.
  EXPECT_EQ(QuotaPolicy::of(0).limit, kDefaultQuotaLimit);
  // The same 3 used units fill a limit of 3 but leave room under the default of 100.
  EXPECT_TRUE(QuotaPolicy::of(-1).pickable(full, t0 + 1));
  // Reset texts are written in local time, so the zone is pinned while they are checked.
  ZoneGuard utc("UTC");
  QuotaItem it = p.itemOf("k", two, t0 + 10);
  EXPECT_EQ(it.resetUnix, t0 + 3600);
  EXPECT_EQ(it.resetAt, formatReset(t0 + 3600));
  EXPECT_TRUE(p.itemOf("k", full, t0 + 3600).resetAt.empty());
}

TEST(QuotaPolicy, SnapshotOrdersAndTotals) {
  FakeQuotaRepo repo;
  repo.items["b"] = item("b", 5, 5, 2000);
  repo.items["a"] = item("a", 5, 5, 1500);
  repo.items["c"] = item("c", 9, 0, 3000);  // remaining 0 but not flagged: the snapshot flags it
  repo.items["d"] = item("d", 0, 10);
  QuotaPolicy q = QuotaPolicy::of(12);
  auto snap = snapshotOf(repo, q, 4);
  ASSERT_TRUE(snap);
  EXPECT_EQ(repo.lastOwner, 4);
  std::vector<std::string> keys;
  for (auto& it : snap->items) {
    keys.push_back(it.key);
    // The policy's limit replaces the 10 stored in the items.
    EXPECT_EQ(it.limit, 12);
  }
  // Most used first: 9, 5, 5, 0. a goes before b, having both the earlier reset and the smaller
  // key.
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_TRUE(snap->items[0].exhausted);
  // 5 + 5 + 9 + 0.
  EXPECT_EQ(snap->usedTotal, 19);
  EXPECT_EQ(snap->exhaustedCount, 1);
  // The earliest reset among the running windows. d's 0 means that it has none and must not win as
  // the smallest number.
  EXPECT_EQ(snap->nextReset, 1500);
  EXPECT_EQ(snap->limit, 12);
  EXPECT_EQ(snap->window, std::chrono::hours(1));

  repo.items.clear();
  auto empty = snapshotOf(repo, q, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->nextReset, 0);

  repo.fail = true;
  auto failed = snapshotOf(repo, q, 0);
  ASSERT_FALSE(failed);
  // The repository's error comes through with its text unchanged.
  EXPECT_EQ(failed.error().text(), "database is locked");
}

TEST(QuotaHelpers, windowText) {
  using namespace std::chrono;
  // Whole hours are given in hours and whole minutes in minutes; anything else is in seconds with
  // the fraction dropped, so 61 s stays 61 and 2500 ms becomes 2. Zero and negative lengths read
  // as the default hour.
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {hours(1), "1 小时"},     {hours(3), "3 小时"},    {minutes(90), "90 分钟"},
      {seconds(45), "45 秒"},   {milliseconds(2500), "2 秒"}, {seconds(0), "1 小时"},
      {seconds(-5), "1 小时"},  {seconds(61), "61 秒"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowText(c.d), c.want) << c.d.count();
}

TEST(QuotaHelpers, ItemOfAndSummary) {
  QuotaItems items;
  items["x"] = item("x", 3, 7, 5000);
  QuotaItem have = quotaItemOf(items, "x", 20);
  EXPECT_EQ(have.used, 3);
  EXPECT_EQ(have.limit, 20);
  // A key that is not in the map gives an unused item with the key filled in and the full limit
  // remaining, not an error.
  QuotaItem none = quotaItemOf(items, "y", 20);
  EXPECT_EQ(none.key, "y");
  EXPECT_EQ(none.used, 0);
  EXPECT_EQ(none.remaining, 20);
  EXPECT_FALSE(none.exhausted);

}

TEST(QuotaHelpers, FormatResetInLocalZone) {
  {
    ZoneGuard utc("UTC");
    EXPECT_EQ(formatReset(1'700'000'000), "2023-11-14T22:13:20Z");
    EXPECT_EQ(formatReset(0), "");
  }
  {
    // POSIX zone strings count westward, so CST-8 lies 8 hours ahead of UTC: 22:13:20 becomes
    // 06:13:20 on the next day.
    ZoneGuard east("CST-8");
    EXPECT_EQ(formatReset(1'700'000'000), "2023-11-15T06:13:20+08:00");
    EXPECT_EQ(rfc3339Local(1'700'000'000), "2023-11-15T06:13:20+08:00");
  }
  {
    // Behind UTC by a half-hour offset, which checks both the sign and the minutes: 22:13:20 less
    // 3:30 is 18:43:20.
    ZoneGuard west("XST+3:30");
    EXPECT_EQ(rfc3339Local(1'700'000'000), "2023-11-14T18:43:20-03:30");
  }
  EXPECT_EQ(resetUnix(0), 0);
  EXPECT_EQ(resetUnix(42), 42);
}

}  // namespace
}  // namespace vorn
