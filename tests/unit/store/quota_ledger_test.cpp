// The quota ledger on a real file, and the random choice of accounts.
#include <atomic>
#include <set>
#include <thread>

#include "store/ledger.h"
#include "support/store_fixture.h"

namespace vorn::testing {
namespace {

// Starts each test with one user, alice, who owns one account, dev-a, that has no quota row until
// something is taken from it.
class StoreQuotaTest : public StoreTest {
 protected:
  void SetUp() override {
    // Has to come first: adding the user and logging in both need the store that the base fixture
    // opens.
    StoreTest::SetUp();
    alice_ = addUser("alice");
    login("dev-a", "open-a", alice_);
  }
  int64_t alice_ = 0;
};

// Runs one account through its whole limit of 100 with the clock standing still, so all the takes
// fall into one window.
TEST_F(StoreQuotaTest, TakeCountsUpAndPastTheLimit) {
  auto first = store().takeQuota("dev-a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, "dev-a");
  EXPECT_EQ(first->used, 1);
  EXPECT_EQ(first->remaining, 99);
  EXPECT_FALSE(first->exhausted);
  EXPECT_EQ(first->windowStart, kT0);
  EXPECT_EQ(first->resetAt, kT0 + 3600);

  // Makes takes 2 to 99, so the next call is exactly the hundredth.
  for (int i = 2; i < 100; ++i) ASSERT_TRUE(store().takeQuota("dev-a"));
  auto hundredth = store().takeQuota("dev-a");
  EXPECT_EQ(hundredth->used, 100);
  EXPECT_EQ(hundredth->remaining, 0);
  // Exhausted means the limit is reached, not passed: the hundredth take still counts and already
  // carries the flag.
  EXPECT_TRUE(hundredth->exhausted);
  // A take beyond the limit does not fail. It is counted, remaining stays at 0 instead of going to
  // -1, and callers must look at exhausted to know.
  auto over = store().takeQuota("dev-a");
  EXPECT_EQ(over->used, 101);
  EXPECT_EQ(over->remaining, 0);
  EXPECT_TRUE(over->exhausted);

  auto status = store().quotaStatus("dev-a");
  ASSERT_TRUE(status);
  // Reading the status adds nothing: used is still 101 after it.
  EXPECT_EQ(status->used, 101);
  EXPECT_EQ(status->resetAt, kT0 + 3600);
  EXPECT_EQ(queryInt("SELECT updated_at FROM ranklist_quota"), kT0);
}

// n counts of one account at one moment, committed as one statement, equal
// n takeQuota calls at that moment, window start included.
TEST_F(StoreQuotaTest, CommittedCountsEqualTakesAtTheirMoments) {
  login("dev-b", "open-b", alice_);
  // Each entry is a device number, a moment and a count. The moments come from the entries and not
  // from the clock, which stays put here although the last entry lies an hour ahead. dev-a gets 2
  // and then 1 in the same window, giving 3.
  auto r = commitQuotaCounts(store(), {{"dev-a", kT0, 2},
                                      {"dev-b", kT0, 1},
                                      {"nobody", kT0, 1},
                                      {"dev-a", kT0 + 10, 1},
                                      {"dev-b", kT0 + 3600, 3}});
  ASSERT_TRUE(r) << r.error().text();
  // Results keep the order of the entries, one for each. The unknown number gets an error in its
  // own slot and does not spoil the rest of the commit.
  ASSERT_EQ(r->results.size(), 5u);
  EXPECT_EQ(r->after - r->before, 4);  // one bump per row written, nothing else
  EXPECT_EQ(r->results[0]->used, 2);
  EXPECT_EQ(r->results[1]->used, 1);
  EXPECT_TRUE(r->results[2].error().is(ErrKind::NotFound));
  EXPECT_EQ(r->results[3]->used, 3);
  EXPECT_EQ(r->results[3]->windowStart, kT0);
  EXPECT_EQ(r->results[4]->used, 3);  // the window was over: a new one starts with all three
  EXPECT_EQ(r->results[4]->windowStart, kT0 + 3600);
  // The row carries the later of dev-a's two moments, while its window start stays at the first.
  EXPECT_EQ(queryInt("SELECT q.updated_at FROM ranklist_quota q JOIN accounts a ON a.id = q.account_id "
                     "WHERE a.xcx_openid = 'dev-a'"),
            kT0 + 10);
  // One row per account: dev-b's second window took over the row of its first, and the unknown
  // number left none.
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM ranklist_quota"), 2);
}

// A window covers its start but not its end. With 3600 seconds, kT0 + 3599 is the last second
// inside and kT0 + 3600 is already outside.
TEST_F(StoreQuotaTest, WindowEdges) {
  ASSERT_TRUE(store().takeQuota("dev-a"));
  clock_.setUnix(kT0 + 3599);
  auto inside = store().takeQuota("dev-a");
  EXPECT_EQ(inside->used, 2);
  EXPECT_EQ(inside->windowStart, kT0);
  EXPECT_EQ(store().quotaStatus("dev-a")->used, 2);
  EXPECT_EQ(queryInt("SELECT updated_at FROM ranklist_quota"), kT0 + 3599);

  clock_.setUnix(kT0 + 3600);
  // Once the window is over, a read shows no use and neither start nor reset, although the row
  // still exists. Only the next take starts a new window, at its own moment.
  auto status = store().quotaStatus("dev-a");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->used, 0);
  EXPECT_EQ(status->remaining, 100);
  EXPECT_EQ(status->windowStart, 0);
  EXPECT_EQ(status->resetAt, 0);

  auto fresh = store().takeQuota("dev-a");
  EXPECT_EQ(fresh->used, 1);
  EXPECT_EQ(fresh->windowStart, kT0 + 3600);
}

// Status and take differ on an unknown number: status answers as for an unused account, take fails
// with NotFound. A good status is therefore no proof that the account exists.
TEST_F(StoreQuotaTest, UnknownDeviceNumber) {
  auto status = store().quotaStatus("nope");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->key, "nope");
  EXPECT_EQ(status->limit, 100);
  EXPECT_EQ(status->remaining, 100);
  EXPECT_EQ(store().quotaStatus("dev-a")->remaining, 100);  // account without a row

  auto take = store().takeQuota("nope");
  ASSERT_FALSE(take);
  EXPECT_TRUE(take.error().is(ErrKind::NotFound));
  // The refused take must not leave a row behind.
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM ranklist_quota"), 0);
}

TEST_F(StoreQuotaTest, QuotaByOwnerCoversUnmeteredAccounts) {
  int64_t bob = addUser("bob");
  login("dev-b", "open-b", bob);
  login("dev-c", "open-c", alice_);
  ASSERT_TRUE(store().takeQuota("dev-a"));
  ASSERT_TRUE(store().takeQuota("dev-b"));
  // Moving the clock shows that the reset counts from the take: kT0 + 3600, not kT0 + 3610.
  clock_.setUnix(kT0 + 10);

  // Owner 0 lists the accounts of all users; alice's id further down leaves out bob's dev-b.
  auto all = store().quotaByOwner(0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  const QuotaItem& a = all->at("dev-a");
  EXPECT_EQ(a.used, 1);
  EXPECT_EQ(a.remaining, 99);
  EXPECT_EQ(a.resetUnix, kT0 + 3600);
  EXPECT_EQ(a.resetAt, formatReset(kT0 + 3600));
  EXPECT_EQ(a.windowStart, formatReset(kT0));
  // dev-c has never taken anything and so has no row, yet it must be listed with its full
  // allowance and an empty reset text.
  const QuotaItem& c = all->at("dev-c");
  EXPECT_EQ(c.used, 0);
  EXPECT_EQ(c.remaining, 100);
  EXPECT_EQ(c.resetUnix, 0);
  EXPECT_TRUE(c.resetAt.empty());

  auto mine = store().quotaByOwner(alice_);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 2u);
  EXPECT_FALSE(mine->contains("dev-b"));

  clock_.setUnix(kT0 + 3600);
  EXPECT_EQ(store().quotaByOwner(0)->at("dev-a").used, 0);
}

// Records how many candidates each pick saw and always takes the last.
class RecordingRandom : public RandomSource {
 public:
  uint64_t below(uint64_t n) override {
    seen.push_back(n);
    // The last valid index. n must be at least 1, since 0 would wrap around to the largest value.
    return n - 1;
  }
  std::vector<uint64_t> seen;
};

TEST_F(StoreQuotaTest, PickSkipsEveryUnusableAccount) {
  // With a limit of 3, three takes are enough to use an account up.
  ASSERT_TRUE(open(3));
  int64_t bob = addUser("bob");
  login("dev-disabled", "o1", alice_);
  login("dev-marked", "o2", alice_);
  login("dev-foreign", "o3", bob);
  login("dev-skipped", "o4", alice_);
  login("dev-exhausted", "o5", alice_);
  login("dev-recovered", "o6", alice_);
  ASSERT_TRUE(store().updateAccount(0, "dev-disabled", AccountPatch{.enabled = false}));
  ASSERT_TRUE(store().markAccountTokenInvalid("dev-marked", "bad"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store().takeQuota("dev-recovered"));
  // The step has to fall between the two loops. Both accounts end up with 3 taken, but
  // dev-recovered's window began at kT0 and is over now, while dev-exhausted's begins here and is
  // still running.
  clock_.setUnix(kT0 + 3600);  // dev-recovered's window is over
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store().takeQuota("dev-exhausted"));

  std::set<std::string> seen;
  std::vector<std::string> skip = {"dev-skipped"};
  // Each account picked joins the skip list, so the choice shrinks by one per round until
  // pickAccount reports NotFound.
  for (;;) {
    auto r = store().pickAccount(alice_, skip);
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrKind::NotFound)) << r.error().text();
      break;
    }
    EXPECT_TRUE(seen.insert(r->xcxOpenid).second) << "picked twice: " << r->xcxOpenid;
    EXPECT_EQ(r->ownerUserId, alice_);
    EXPECT_FALSE(r->token.empty());  // the whole record comes back
    skip.push_back(r->xcxOpenid);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"dev-a", "dev-recovered"}));
  // A user without accounts gets the same error as one whose accounts are all ruled out.
  EXPECT_TRUE(store().pickAccount(addUser("carol"), {}).error().is(ErrKind::NotFound));
}

TEST_F(StoreQuotaTest, PickChoosesAmongAllCandidatesWithTheGenerator) {
  RecordingRandom rnd;
  // Set before open(), so that the reopened store works with this generator.
  random_ = &rnd;
  ASSERT_TRUE(open());
  for (int i = 0; i < 4; ++i) login("dev-" + std::to_string(i), "open-" + std::to_string(i), alice_);
  auto r = store().pickAccount(alice_, {"dev-0"});
  ASSERT_TRUE(r);
  // One element with the value 4: the generator is asked once per pick, and the range is already
  // reduced by the skipped account.
  EXPECT_EQ(rnd.seen, std::vector<uint64_t>{4});  // dev-a, dev-1..dev-3

  // The process's generator reaches every candidate.
  random_ = &threadRandom();
  ASSERT_TRUE(open());
  std::set<std::string> hit;
  // Picking takes no quota, so all five accounts stay in the running. With even odds, the chance
  // that 200 picks miss a given one is 0.8^200, about 4 in 10^20.
  for (int i = 0; i < 200; ++i) hit.insert(store().pickAccount(alice_, {})->xcxOpenid);
  EXPECT_EQ(hit.size(), 5u);
}

// Eight threads make 40 takes each on the same row, 320 in all. An update lost between reading and
// writing would leave used below the number of calls that succeeded.
TEST_F(StoreQuotaTest, ConcurrentTakesAreAllCounted) {
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> ok{0};
  std::vector<std::string> errors;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = store().takeQuota("dev-a");
        if (r) {
          ++ok;
        } else {
          std::lock_guard lk(mu);
          errors.push_back(r.error().text());
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(queryInt("SELECT used FROM ranklist_quota"), ok.load());
  EXPECT_EQ(ok.load() + static_cast<int>(errors.size()), kThreads * kEach);
  // The message is built only if the check fails, that is, when errors has a first element.
  EXPECT_TRUE(errors.empty()) << errors.front();
}

}  // namespace
}  // namespace vorn::testing
