// The meter against a real database file: the in-memory pick against
// pickAccount, freshness after commits made by other connections and by the
// meter's own counts, the ledger that holds counts in memory until they are
// committed, rotation, and the usage counts.
#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "net/loops.h"
#include "meter/meter.h"
#include "support/store_fixture.h"

namespace vorn::testing {
namespace {

namespace asio = boost::asio;

// Returns a set index (wrapped), recording how many candidates there were.
class IndexRandom : public RandomSource {
 public:
  uint64_t below(uint64_t n) override {
    seen.push_back(n);
    return k % n;
  }
  uint64_t k = 0;
  std::vector<uint64_t> seen;
};

// Runs one call on the loop, driven by the test thread; none when it did
// not finish within 2 s.
template <class T>
std::optional<T> runOn(asio::io_context& ioc, std::function<net::awaitable<T>()> call) {
  std::optional<T> out;
  auto guard = asio::make_work_guard(ioc);
  asio::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto v = co_await call();
        out.emplace(std::move(v));
        guard.reset();
      },
      asio::detached);
  ioc.restart();
  ioc.run_for(std::chrono::seconds(2));
  return out;
}

// An answered call on the named account, as the search proxy makes it.
net::awaitable<Result<QuotaResult>> answeredOn(Meter& m, int64_t owner, std::string xcx) {
  AccountLease l = co_await m.pickNamed(owner, xcx, true);
  if (l.err) co_return *l.err;
  if (!l.held()) co_return Error("refused");
  Released done = co_await m.release(std::move(l), Outcome::answered());
  co_return std::move(*done.quota);
}

// A lease on the account as a pick would give it, tries calls in.
AccountLease leaseOn(int64_t owner, std::string xcx, std::vector<std::string> tried, int tries) {
  AccountLease l;
  l.owner = owner;
  l.account.xcx = std::move(xcx);
  l.tried = std::move(tried);
  l.tries = tries;
  return l;
}

class MeterTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    random_ = &rnd_;
    ASSERT_TRUE(open(3));
    alice_ = addUser("alice");
    token_ = store().getUserByID(alice_)->apiToken;
  }

  IndexRandom rnd_;
  int64_t alice_ = 0;
  std::string token_;
};

TEST_F(MeterTest, LeasePickFollowsPickAccount) {
  login("dev-free", "o1", alice_);
  login("dev-disabled", "o2", alice_);
  login("dev-marked", "o3", alice_);
  login("dev-exhausted", "o4", alice_);
  login("dev-expiring", "o5", alice_);
  login("dev-used-once", "o6", alice_);
  login("dev-bob", "o7", addUser("bob"));
  ASSERT_TRUE(store().updateAccount(0, "dev-disabled", AccountPatch{.enabled = false}));
  ASSERT_TRUE(store().markAccountTokenInvalid("dev-marked", "bad"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store().takeQuota("dev-expiring"));
  clock_.setUnix(kT0 + 1800);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store().takeQuota("dev-exhausted"));
  ASSERT_TRUE(store().takeQuota("dev-used-once"));

  struct Case {
    int64_t at;
    std::vector<std::string> skip;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {kT0 + 1800, {}, {"dev-free", "dev-used-once"}},
      {kT0 + 1800, {"dev-free"}, {"dev-used-once"}},
      {kT0 + 3600, {}, {"dev-free", "dev-used-once", "dev-expiring"}},  // first window over
      {kT0 + 5400, {"dev-free"}, {"dev-used-once", "dev-expiring", "dev-exhausted"}},
      {kT0 + 1800, {"dev-free", "dev-used-once"}, {}},
  };
  net::Loops loops(1);
  asio::thread_pool db(1);
  Meter meter(store(), loops, db, MeterDeps{&clock_, &rnd_});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "at +" << c.at - kT0 << " skipping " << c.skip.size());
    clock_.setUnix(c.at);
    std::set<std::string> got;
    for (rnd_.k = 0; rnd_.k < 8; ++rnd_.k) {
      rnd_.seen.clear();
      auto sql = store().pickAccount(alice_, c.skip);
      auto mem = runOn<AccountLease>(loops.at(0), [&] { return meter.pick(alice_, c.skip, false); });
      ASSERT_TRUE(mem);
      ASSERT_EQ(bool(sql), mem->held());
      if (!sql) {
        EXPECT_TRUE(mem->err && mem->err->is(ErrKind::NotFound));
        continue;
      }
      // Same candidates in the same order: the same draw gives the same account.
      EXPECT_EQ(rnd_.seen, (std::vector<uint64_t>{c.want.size(), c.want.size()}));
      EXPECT_EQ(mem->account.xcx, sql->xcxOpenid);
      EXPECT_EQ(mem->account.userid, sql->userid);
      got.insert(mem->account.xcx);
    }
    EXPECT_EQ(got, c.want);
  }
  db.join();
}

// One loop, run by the test thread, and one database worker.
class MeterLoopTest : public MeterTest {
 protected:
  void SetUp() override {
    MeterTest::SetUp();
    login("dev-a", "o1", alice_);
    login("dev-b", "o2", alice_);
    cache_ = std::make_unique<Meter>(store(), loops_, db_, MeterDeps{&clock_, &rnd_});
  }
  void TearDown() override {
    db_.join();
    cache_.reset();
    MeterTest::TearDown();
  }

  // The account's quota with the counts still in memory, as a reader of
  // quota sees it.
  Result<QuotaResult> statusOf(const std::string& xcx) {
    auto items = cache_->quotaItemsNow(0);
    if (!items) return items.error();
    QuotaItem q = quotaItemOf(*items, xcx, cache_->limit());
    QuotaResult r;
    r.key = q.key;
    r.used = q.used;
    r.remaining = q.remaining;
    r.exhausted = q.exhausted;
    return r;
  }

  template <class T>
  std::optional<T> onLoop(std::function<net::awaitable<T>()> call) {
    return runOn<T>(loops_.at(0), std::move(call));
  }
  std::optional<Result<QuotaResult>> take(const std::string& xcx) {
    return onLoop<Result<QuotaResult>>([this, xcx] { return answeredOn(*cache_, alice_, xcx); });
  }
  std::optional<Released> release(AccountLease l, Outcome o) {
    return onLoop<Released>([this, l, o]() mutable { return cache_->release(std::move(l), std::move(o)); });
  }

  struct Found {
    Meter::UserResult user = Error("");
    std::optional<AccountLease> pick;  // set when the user was found
  };
  // The token's user and an unreserved pick for it, as a plain call makes.
  static net::awaitable<Found> lookUpOn(Meter& m, std::string token) {
    Found f;
    f.user = co_await m.user(token);
    if (f.user) f.pick = co_await m.pick((*f.user)->id, {}, false);
    co_return f;
  }
  Found lookup() {
    auto f = onLoop<Found>([this] { return lookUpOn(*cache_, token_); });
    if (!f) throw std::runtime_error("lookup did not finish");
    return std::move(*f);
  }
  // The accounts seen over a run of lookups with every draw index.
  std::set<std::string> picks() {
    std::set<std::string> out;
    for (rnd_.k = 0; rnd_.k < 4; ++rnd_.k) {
      auto f = lookup();
      EXPECT_TRUE(f.user) << f.user.error().text();
      if (f.user && f.pick && f.pick->held()) out.insert(f.pick->account.xcx);
    }
    return out;
  }

  net::Loops loops_{1};
  asio::thread_pool db_{1};
  std::unique_ptr<Meter> cache_;
};

TEST_F(MeterLoopTest, CommitsOfOtherConnectionsAreSeenByTheNextLookup) {
  EXPECT_EQ(picks(), (std::set<std::string>{"dev-a", "dev-b"}));

  exec("UPDATE accounts SET enabled = 0 WHERE xcx_openid = 'dev-b'");
  EXPECT_EQ(picks(), (std::set<std::string>{"dev-a"}));

  exec("INSERT INTO ranklist_quota(account_id, window_start, used, updated_at) "
       "SELECT id, " + std::to_string(kT0) + ", 3, 0 FROM accounts WHERE xcx_openid = 'dev-a'");
  auto none = lookup();
  ASSERT_TRUE(none.user);
  EXPECT_TRUE(none.pick && none.pick->err && none.pick->err->is(ErrKind::NotFound));

  {  // a second store on the same file, as the command line tool would be
    auto other = openStore(path_, "node-a", 3, std::chrono::hours(1), &clock_);
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->setUserEnabled(alice_, false));
    (void)(*other)->close();
  }
  auto gone = lookup();
  EXPECT_TRUE(!gone.user && gone.user.error().is(ErrKind::NotFound));

  exec("UPDATE node_users SET enabled = 1");
  exec("DELETE FROM ranklist_quota");
  exec("UPDATE accounts SET enabled = 1");
  EXPECT_EQ(picks(), (std::set<std::string>{"dev-a", "dev-b"}));

  // Nothing changed since: answered on the loop without the worker.
  db_.stop();
  db_.join();
  auto cached = onLoop<Found>([this] { return lookUpOn(*cache_, token_); });
  ASSERT_TRUE(cached) << "a fresh cache still went to the database";
  EXPECT_TRUE(cached->user);
  EXPECT_TRUE(cached->pick && cached->pick->held());
}

TEST_F(MeterLoopTest, OwnCountsExhaustAnAccountForTheNextPick) {
  EXPECT_EQ(picks(), (std::set<std::string>{"dev-a", "dev-b"}));
  for (int i = 1; i <= 3; ++i) {
    auto q = take("dev-a");
    ASSERT_TRUE(q && *q);
    EXPECT_EQ((*q)->used, i);
  }
  cache_->flush();
  EXPECT_EQ(queryInt("SELECT used FROM ranklist_quota"), 3);
  EXPECT_EQ(picks(), (std::set<std::string>{"dev-b"}));
  clock_.setUnix(kT0 + 3600);  // the window ends without any commit
  EXPECT_EQ(picks(), (std::set<std::string>{"dev-a", "dev-b"}));
}

TEST_F(MeterLoopTest, OwnCountsKeepLookupsInMemory) {
  EXPECT_EQ(picks(), (std::set<std::string>{"dev-a", "dev-b"}));
  for (int i = 0; i < 3; ++i) {
    auto q = take("dev-a");
    ASSERT_TRUE(q && *q);
  }
  // Without the worker: each count came back to the loop as a note, so the
  // cache is still current and knows dev-a is used up.
  db_.stop();
  db_.join();
  std::set<std::string> seen;
  for (rnd_.k = 0; rnd_.k < 4; ++rnd_.k) {
    auto f = onLoop<Found>([this] { return lookUpOn(*cache_, token_); });
    ASSERT_TRUE(f) << "an own count sent the lookup to the database";
    ASSERT_TRUE(f->user && f->pick && f->pick->held());
    seen.insert(f->pick->account.xcx);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"dev-b"}));
}

TEST_F(MeterLoopTest, ForeignEditRightAfterAnOwnCountIsSeenByTheNextLookup) {
  auto row_of = [](const char* xcx) {
    return std::string("(SELECT id FROM accounts WHERE xcx_openid = '") + xcx + "')";
  };
  struct Case {
    const char* name;
    std::string edit;
    std::optional<std::set<std::string>> picks;  // none: the user is gone
  } cases[] = {
      {"user disabled", "UPDATE node_users SET enabled = 0", std::nullopt},
      {"account disabled", "UPDATE accounts SET enabled = 0 WHERE xcx_openid = 'dev-a'", std::set<std::string>{}},
      {"quota used up", "UPDATE ranklist_quota SET used = 3 WHERE account_id = " + row_of("dev-a"),
       std::set<std::string>{}},
      {"quota row deleted", "DELETE FROM ranklist_quota WHERE account_id = " + row_of("dev-b"),
       std::set<std::string>{"dev-a", "dev-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE node_users SET enabled = 1");
    exec("UPDATE accounts SET enabled = 1");
    exec("DELETE FROM ranklist_quota");
    exec("INSERT INTO ranklist_quota(account_id, window_start, used, updated_at) SELECT id, " +
         std::to_string(kT0) + ", 3, 0 FROM accounts WHERE xcx_openid = 'dev-b'");
    EXPECT_EQ(picks(), (std::set<std::string>{"dev-a"}));
    auto q = take("dev-a");
    ASSERT_TRUE(q && *q);
    cache_->flush();
    exec(c.edit);
    if (!c.picks) {
      auto f = lookup();
      EXPECT_TRUE(!f.user && f.user.error().is(ErrKind::NotFound));
    } else {
      EXPECT_EQ(picks(), *c.picks);
    }
  }
}

TEST_F(MeterLoopTest, CountsReachTheDatabaseWithoutAFlush) {
  for (int i = 0; i < 2; ++i) {
    auto q = take("dev-a");
    ASSERT_TRUE(q && *q);
  }
  // Committed by the worker shortly after; waits for it, at most 5 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (queryInt("SELECT COALESCE(SUM(used), 0) FROM ranklist_quota") != 2 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(queryInt("SELECT COALESCE(SUM(used), 0) FROM ranklist_quota"), 2);
}

TEST_F(MeterLoopTest, CountsInMemorySurviveAForeignEditAndReload) {
  exec("INSERT INTO ranklist_quota(account_id, window_start, used, updated_at) SELECT id, " + std::to_string(kT0) +
       ", 1, 0 FROM accounts WHERE xcx_openid = 'dev-b'");
  auto q = take("dev-a");
  ASSERT_TRUE(q && *q);
  // Someone else writes: the ledger drops its rows and loads dev-a again,
  // with the count it may not have committed yet replayed on the row.
  exec("UPDATE ranklist_quota SET used = 2 WHERE account_id = (SELECT id FROM accounts WHERE xcx_openid = 'dev-b')");
  auto a = statusOf("dev-a");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->used, 1);
  auto b = statusOf("dev-b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->used, 2);
  auto again = take("dev-a");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->used, 2);
  auto unknown = statusOf("dev-none");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->used, 0);
  auto none = take("dev-none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(!*none && none->error().is(ErrKind::NotFound));

  cache_->flush();
  EXPECT_EQ(queryInt("SELECT used FROM ranklist_quota WHERE account_id = "
                     "(SELECT id FROM accounts WHERE xcx_openid = 'dev-a')"),
            2);
}

}  // namespace
}  // namespace vorn::testing

namespace vorn::testing {
namespace {

// Sets the process's zone for one test.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(MeterLoopTest, RotationMarksTheAccountAndPicksTheNext) {
  struct Case {
    std::vector<std::string> skip;
    bool next;
    std::optional<std::string> want;  // none: NotFound
  } cases[] = {
      {{"dev-a"}, true, "dev-b"},
      {{"dev-a", "dev-b"}, true, std::nullopt},
      {{"dev-a"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip.size());
    exec("UPDATE accounts SET token_invalid_at = 0, token_invalid_reason = ''");
    // The lease's tries say whether another account may be tried.
    auto r = release(leaseOn(alice_, "dev-a", c.skip, c.next ? 1 : kSearchCandidateLimit),
                     Outcome::unusable("该用户的营地Token已过期"));
    ASSERT_TRUE(r && r->marked);
    ASSERT_TRUE(*r->marked) << r->marked->error().text();
    EXPECT_EQ(queryText("SELECT token_invalid_reason FROM accounts WHERE xcx_openid = 'dev-a'"),
              "该用户的营地Token已过期");
    EXPECT_EQ(r->next.has_value(), c.next);
    if (!c.next) continue;
    if (c.want) {
      ASSERT_TRUE(r->next->held());
      EXPECT_EQ(r->next->account.xcx, *c.want);
      EXPECT_EQ(r->next->tries, 2);
      // The next account's unit is held until its own release.
      (void)release(std::move(*r->next), Outcome::failed(false));
    } else {
      EXPECT_TRUE(r->next->err && r->next->err->is(ErrKind::NotFound));
    }
    // The mark is seen by the next first pick too.
    EXPECT_EQ(picks(), (std::set<std::string>{"dev-b"}));
  }
}

TEST_F(MeterLoopTest, RotationSkipsAnAccountUsedUpInMemory) {
  login("dev-c", "o3", alice_);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(take("dev-b"));
  // Nothing committed yet: the pick must still see dev-b as used up.
  auto r = release(leaseOn(alice_, "dev-a", {"dev-a"}, 1), Outcome::unusable("x"));
  ASSERT_TRUE(r && r->next && r->next->held());
  EXPECT_EQ(r->next->account.xcx, "dev-c");
}

// The window's units: held by leases in flight, counted by answered
// releases, given back by the others; never more out than the limit.
TEST_F(MeterLoopTest, LeasesHoldUnitsUntilReleased) {
  auto pick = [&] { return onLoop<AccountLease>([this] { return cache_->pick(alice_, {}, true); }); };
  auto named = [&] { return onLoop<AccountLease>([this] { return cache_->pickNamed(alice_, "dev-a", true); }); };
  std::vector<AccountLease> held;
  std::map<std::string, int> per;
  for (int i = 0; i < 6; ++i) {  // two accounts, three units each
    rnd_.k = static_cast<uint64_t>(i);
    auto l = pick();
    ASSERT_TRUE(l && l->held()) << i;
    ++per[l->account.xcx];
    held.push_back(std::move(*l));
  }
  EXPECT_EQ(per, (std::map<std::string, int>{{"dev-a", 3}, {"dev-b", 3}}));
  auto busy = pick();
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy->busy && !busy->err) << "every unit is held, none is used up";
  auto busyNamed = named();
  ASSERT_TRUE(busyNamed && busyNamed->busy && busyNamed->quota);
  EXPECT_EQ(busyNamed->quota->used, 0);

  // A failed call gives its unit back; an answered one counts it.
  auto it = std::find_if(held.begin(), held.end(), [](const AccountLease& l) { return l.account.xcx == "dev-a"; });
  ASSERT_TRUE(release(std::move(*it), Outcome::failed(true)));
  held.erase(it);
  auto again = named();
  ASSERT_TRUE(again && again->held());
  held.push_back(std::move(*again));
  for (auto& l : held) {
    if (l.account.xcx != "dev-a") continue;
    auto r = release(std::move(l), Outcome::answered());
    ASSERT_TRUE(r && r->quota && *r->quota);
  }
  auto spent = named();
  ASSERT_TRUE(spent && spent->quota);
  EXPECT_FALSE(spent->busy);
  EXPECT_TRUE(spent->quota->exhausted);
  EXPECT_EQ(spent->quota->used, 3);
  cache_->flush();
  EXPECT_EQ(queryInt("SELECT used FROM ranklist_quota"), 3);
}

// Shutdown order: the loops and workers stop, then the meter commits, with
// its committer asleep until long after.
TEST_F(MeterLoopTest, FlushAndStopAfterTheWorkersStoppedCommitEveryCount) {
  cache_ = std::make_unique<Meter>(store(), loops_, db_, MeterDeps{&clock_, &rnd_, std::chrono::hours(1)});
  // Three calls in flight on dev-a (its whole window), answered together.
  auto answerAll = [&] {
    std::vector<AccountLease> held;
    for (int i = 0; i < 3; ++i) {
      auto l = onLoop<AccountLease>([this] { return cache_->pickNamed(alice_, "dev-a", true); });
      if (!l || !l->held()) return -1;
      held.push_back(std::move(*l));
    }
    auto done = onLoop<int>([&]() -> net::awaitable<int> {
      int n = 0;
      for (auto& l : held) n += (co_await cache_->release(std::move(l), Outcome::answered())).quota->ok();
      co_return n;
    });
    return done.value_or(-1);
  };
  ASSERT_EQ(answerAll(), 3);
  EXPECT_EQ(cache_->pendingCounts(), 1u);  // three calls at one moment
  cache_->flush();
  EXPECT_EQ(cache_->pendingCounts(), 0u);
  EXPECT_EQ(queryInt("SELECT used FROM ranklist_quota"), 3);

  clock_.setUnix(clock_.unix() + 3600);  // a fresh window
  ASSERT_EQ(answerAll(), 3);
  db_.stop();
  db_.join();
  EXPECT_EQ(cache_->pendingCounts(), 1u);
  cache_->stop();
  EXPECT_EQ(cache_->pendingCounts(), 0u);
  EXPECT_EQ(queryInt("SELECT used FROM ranklist_quota"), 3);
  EXPECT_EQ(queryInt("SELECT COALESCE(SUM(ok), 0) FROM usage_hourly"), 6);
}

TEST_F(MeterLoopTest, UsageCountsEachOutcomeByOwnerAccountAndHour) {
  ZoneGuard zone("Asia/Kolkata");  // half-hour offset: the local hour starts at :30 UTC
  clock_.setUnix(kT0);
  auto answered = [&] { ASSERT_TRUE(take("dev-a")); };
  answered();
  answered();
  ASSERT_TRUE(release(leaseOn(alice_, "dev-a", {"dev-a"}, 1), Outcome::failed(false)));
  ASSERT_TRUE(release(leaseOn(alice_, "", {}, 0), Outcome::exhausted()));
  // A switch away from dev-b, with no account left to switch to.
  auto sw = release(leaseOn(alice_, "dev-b", {"dev-a", "dev-b"}, 1), Outcome::unusable("x"));
  ASSERT_TRUE(sw && sw->next && sw->next->err);
  clock_.setUnix(usageHourOf(kT0) + 3600);  // the next local hour
  answered();

  struct Want {
    std::string xcx;
    int64_t hour, ok, failed, exhausted, switched;
  };
  int64_t h0 = usageHourOf(kT0);
  std::vector<Want> want = {
      {"", h0, 0, 0, 1, 0}, {"dev-a", h0, 2, 1, 0, 0}, {"dev-a", h0 + 3600, 1, 0, 0, 0}, {"dev-b", h0, 0, 0, 0, 1}};
  // Read once all is committed: the commit timer may take part of it
  // before, and the two halves together are what counts.
  cache_->flush();
  EXPECT_TRUE(cache_->pendingUsage().empty());
  std::string wanted;
  for (const auto& w : want)
    wanted += fmt::format("{}|{}|{}|{}|{}|{}|{};", alice_, w.xcx, w.hour - h0, w.ok, w.failed, w.exhausted, w.switched);
  EXPECT_EQ(queryText(fmt::format("SELECT group_concat(owner_id || '|' || xcx || '|' || (hour - {}) || '|' || ok || '|' || "
                                  "failed || '|' || exhausted || '|' || switched || ';', '') "
                                  "FROM (SELECT * FROM usage_hourly ORDER BY xcx, hour)",
                                  h0)),
            wanted);
  // The 2xx calls of the usage agree with the quota.
  EXPECT_EQ(queryInt("SELECT used FROM ranklist_quota"), 3);
}

TEST(UsageHour, StartOfTheLocalClockHour) {
  struct Case {
    const char* tz;
    int64_t at, want;
  } cases[] = {
      {"UTC", 1'700'000'000, 1'699'999'200},            // 22:13:20 -> 22:00
      {"Asia/Shanghai", 1'700'000'000, 1'699'999'200},  // whole-hour offset
      {"Asia/Kolkata", 1'700'000'000, 1'699'997'400},   // 03:43:20 +05:30 -> 03:00, i.e. 21:30 UTC
      {"UTC", 1'699'999'200, 1'699'999'200},            // on the boundary
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(usageHourOf(c.at), c.want) << c.tz;
  }
}

// Several loops counting one account at once: every call gets its own
// number, and the committed sum is exact.
TEST_F(MeterTest, CountsFromSeveralLoopsAreExact) {
  login("dev-a", "o1", alice_);
  ASSERT_TRUE(open(1'000'000));
  net::Loops loops(3);
  asio::thread_pool db(2);
  Meter meter(store(), loops, db, MeterDeps{&clock_, &rnd_});
  constexpr int kPerLoop = 4, kCalls = 300;
  std::mutex mu;
  std::vector<int64_t> seen;
  std::atomic<int> running{0};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (size_t l = 0; l < loops.size(); ++l) work.push_back(asio::make_work_guard(loops.at(l)));
  for (size_t l = 0; l < loops.size(); ++l) {
    for (int k = 0; k < kPerLoop; ++k) {
      ++running;
      asio::co_spawn(
          loops.at(l),
          [&]() -> net::awaitable<void> {
            for (int i = 0; i < kCalls; ++i) {
              auto r = co_await answeredOn(meter, alice_, "dev-a");
              if (i % 50 == 0) clock_.setUnix(kT0 + 1);  // counts at more than one moment
              std::lock_guard lk(mu);
              seen.push_back(r ? r->used : -1);
            }
            if (--running == 0) loops.stop();
          },
          asio::detached);
    }
  }
  std::vector<std::thread> threads;
  for (size_t l = 1; l < loops.size(); ++l) threads.emplace_back([&, l] { loops.at(l).run(); });
  loops.at(0).run();
  for (auto& t : threads) t.join();
  db.join();
  meter.flush();
  const int total = static_cast<int>(loops.size()) * kPerLoop * kCalls;
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ(seen[i], i + 1) << "a count was lost or given twice";
  EXPECT_EQ(queryInt("SELECT used FROM ranklist_quota"), total);
}

}  // namespace
}  // namespace vorn::testing
