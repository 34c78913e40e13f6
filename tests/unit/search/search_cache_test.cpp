// The per-loop lookup cache of the search path against a real database
// file: the in-memory pick against pickAccount, freshness after commits
// made by other connections and by the cache's own counts, and the ledger
// that holds counts in memory until they are committed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include <set>
#include <thread>

#include "net/loops.h"
#include "search/search_cache.h"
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

class SearchCacheTest : public StoreTest {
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

TEST_F(SearchCacheTest, InMemoryPickFollowsPickAccount) {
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
  auto rule = store().pickRules();
  ASSERT_TRUE(rule);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "at +" << c.at - kT0 << " skipping " << c.skip.size());
    clock_.setUnix(c.at);
    auto cands = store().pickCandidates(alice_);
    ASSERT_TRUE(cands) << cands.error().text();
    std::set<std::string> got;
    for (rnd_.k = 0; rnd_.k < 8; ++rnd_.k) {
      rnd_.seen.clear();
      auto sql = store().pickAccount(alice_, c.skip);
      auto mem = pickFrom(*cands, c.skip, *rule);
      ASSERT_EQ(bool(sql), bool(mem));
      if (!sql) {
        EXPECT_TRUE(mem.error().is(ErrKind::NotFound));
        continue;
      }
      // Same candidates in the same order: the same draw gives the same account.
      EXPECT_EQ(rnd_.seen, (std::vector<uint64_t>{c.want.size(), c.want.size()}));
      EXPECT_EQ(mem->xcxOpenid, sql->xcxOpenid);
      EXPECT_EQ(mem->token, sql->token);
      got.insert(mem->xcxOpenid);
    }
    EXPECT_EQ(got, c.want);
  }
}

// One loop, run by the test thread, and one database worker.
class SearchCacheLoopTest : public SearchCacheTest {
 protected:
  void SetUp() override {
    SearchCacheTest::SetUp();
    login("dev-a", "o1", alice_);
    login("dev-b", "o2", alice_);
    quota_ = std::make_unique<QuotaService>(store(), 3);
    cache_ = std::make_unique<SearchCache>(store(), *quota_, loops_, db_);
  }
  void TearDown() override {
    db_.join();
    cache_.reset();
    SearchCacheTest::TearDown();
  }

  // Runs one call on the loop; none when it did not finish within 2 s.
  template <class T>
  std::optional<T> onLoop(std::function<net::awaitable<T>()> call) {
    auto& ioc = loops_.at(0);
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
  SearchCache::Found lookup() {
    auto f = onLoop<SearchCache::Found>([this] { return cache_->userAndPick(token_); });
    if (!f) throw std::runtime_error("lookup did not finish");
    return std::move(*f);
  }
  // The accounts seen over a run of lookups with every draw index.
  std::set<std::string> picks() {
    std::set<std::string> out;
    for (rnd_.k = 0; rnd_.k < 4; ++rnd_.k) {
      auto f = lookup();
      EXPECT_TRUE(f.user) << f.user.error().text();
      if (f.user && f.pick && *f.pick) out.insert((*f.pick)->xcxOpenid);
    }
    return out;
  }

  net::Loops loops_{1};
  asio::thread_pool db_{1};
  std::unique_ptr<QuotaService> quota_;
  std::unique_ptr<SearchCache> cache_;
};

TEST_F(SearchCacheLoopTest, CommitsOfOtherConnectionsAreSeenByTheNextLookup) {
  EXPECT_EQ(picks(), (std::set<std::string>{"dev-a", "dev-b"}));

  exec("UPDATE accounts SET enabled = 0 WHERE xcx_openid = 'dev-b'");
  EXPECT_EQ(picks(), (std::set<std::string>{"dev-a"}));

  exec("INSERT INTO ranklist_quota(account_id, window_start, used, updated_at) "
       "SELECT id, " + std::to_string(kT0) + ", 3, 0 FROM accounts WHERE xcx_openid = 'dev-a'");
  auto none = lookup();
  ASSERT_TRUE(none.user);
  EXPECT_TRUE(none.pick && !*none.pick && none.pick->error().is(ErrKind::NotFound));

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
  auto cached = onLoop<SearchCache::Found>([this] { return cache_->userAndPick(token_); });
  ASSERT_TRUE(cached) << "a fresh cache still went to the database";
  EXPECT_TRUE(cached->user);
}

TEST_F(SearchCacheLoopTest, OwnCountsExhaustAnAccountForTheNextPick) {
  EXPECT_EQ(picks(), (std::set<std::string>{"dev-a", "dev-b"}));
  for (int i = 1; i <= 3; ++i) {
    auto q = onLoop<Result<QuotaResult>>([this] { return cache_->take("dev-a"); });
    ASSERT_TRUE(q && *q);
    EXPECT_EQ((*q)->used, i);
  }
  cache_->flush();
  EXPECT_EQ(queryInt("SELECT used FROM ranklist_quota"), 3);
  EXPECT_EQ(picks(), (std::set<std::string>{"dev-b"}));
  clock_.setUnix(kT0 + 3600);  // the window ends without any commit
  EXPECT_EQ(picks(), (std::set<std::string>{"dev-a", "dev-b"}));
}

TEST_F(SearchCacheLoopTest, OwnCountsKeepLookupsInMemory) {
  EXPECT_EQ(picks(), (std::set<std::string>{"dev-a", "dev-b"}));
  for (int i = 0; i < 3; ++i) {
    auto q = onLoop<Result<QuotaResult>>([this] { return cache_->take("dev-a"); });
    ASSERT_TRUE(q && *q);
  }
  // Without the worker: each count came back to the loop as a note, so the
  // cache is still current and knows dev-a is used up.
  db_.stop();
  db_.join();
  std::set<std::string> seen;
  for (rnd_.k = 0; rnd_.k < 4; ++rnd_.k) {
    auto f = onLoop<SearchCache::Found>([this] { return cache_->userAndPick(token_); });
    ASSERT_TRUE(f) << "an own count sent the lookup to the database";
    ASSERT_TRUE(f->user && f->pick && *f->pick);
    seen.insert((*f->pick)->xcxOpenid);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"dev-b"}));
}

TEST_F(SearchCacheLoopTest, ForeignEditRightAfterAnOwnCountIsSeenByTheNextLookup) {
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
    auto q = onLoop<Result<QuotaResult>>([this] { return cache_->take("dev-a"); });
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

TEST_F(SearchCacheLoopTest, CountsReachTheDatabaseWithoutAFlush) {
  for (int i = 0; i < 2; ++i) {
    auto q = onLoop<Result<QuotaResult>>([this] { return cache_->take("dev-a"); });
    ASSERT_TRUE(q && *q);
  }
  // Committed by the worker shortly after; waits for it, at most 5 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (queryInt("SELECT COALESCE(SUM(used), 0) FROM ranklist_quota") != 2 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(queryInt("SELECT COALESCE(SUM(used), 0) FROM ranklist_quota"), 2);
}

TEST_F(SearchCacheLoopTest, CountsInMemorySurviveAForeignEditAndReload) {
  exec("INSERT INTO ranklist_quota(account_id, window_start, used, updated_at) SELECT id, " + std::to_string(kT0) +
       ", 1, 0 FROM accounts WHERE xcx_openid = 'dev-b'");
  auto q = onLoop<Result<QuotaResult>>([this] { return cache_->take("dev-a"); });
  ASSERT_TRUE(q && *q);
  // Someone else writes: the ledger drops its rows and loads dev-a again,
  // with the count it may not have committed yet replayed on the row.
  exec("UPDATE ranklist_quota SET used = 2 WHERE account_id = (SELECT id FROM accounts WHERE xcx_openid = 'dev-b')");
  auto a = cache_->status("dev-a");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->used, 1);
  auto b = cache_->status("dev-b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->used, 2);
  auto again = onLoop<Result<QuotaResult>>([this] { return cache_->take("dev-a"); });
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->used, 2);
  auto unknown = cache_->status("dev-none");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->used, 0);
  auto none = onLoop<Result<QuotaResult>>([this] { return cache_->take("dev-none"); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(!*none && none->error().is(ErrKind::NotFound));

  cache_->flush();
  EXPECT_EQ(queryInt("SELECT used FROM ranklist_quota WHERE account_id = "
                     "(SELECT id FROM accounts WHERE xcx_openid = 'dev-a')"),
            2);
}

}  // namespace
}  // namespace vorn::testing
