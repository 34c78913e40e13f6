// The store calls of one metered search: getUserByToken, pickAccount over a
// user with 1,000 accounts, and takeQuota commits from 4 threads on a WAL
// file. This file also holds micro_bench's main.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "store/store.h"

namespace vorn {
namespace {

// Accounts per user. bmTakeQuota wraps its index at this number, so each id it asks for was
// created by the fixture.
constexpr int kAccounts = 1000;

// Accepts any name and password and returns the password unhashed, so the fixture's two createUser
// calls spend no time on hashing here.
class PlainCredentials : public CredentialPolicy {
 public:
  Status validateUsername(std::string_view) const override { return {}; }
  Status validatePassword(std::string_view) const override { return {}; }
  Result<std::string> normalizeRole(std::string_view) const override { return std::string("user"); }
  Result<std::string> hashPassword(std::string_view p) const override { return std::string(p); }
};

// Gives two users 1,000 accounts each, so a lookup for one owner runs against a table that also
// holds another owner's rows.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  NodeUser user;

  Fixture() {
    // A named string, because mkdtemp writes the chosen name over the X characters in place.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    // Static because deps carries only its address, and the store outlives this constructor.
    static PlainCredentials creds;
    StoreDeps deps;
    deps.credentials = &creds;
    // A limit high enough that the 4-thread run never exhausts an account.
    store = openStore((dir / "bench.db").string(), "bench", 1'000'000'000, std::chrono::hours(1), deps).value();
    user = *store->createUser("bench", "password1", "user");
    auto other = *store->createUser("other", "password1", "user");
    for (int i = 0; i < kAccounts; ++i) {
      for (const NodeUser* owner : {&user, &other}) {
        Account a;
        // The benchmarks rebuild ids in this form, "dev-<owner id>-<i>", so a change here must be
        // made there too.
        a.xcxOpenid = "dev-" + std::to_string(owner->id) + "-" + std::to_string(i);
        a.openid = "open-" + a.xcxOpenid;
        a.ownerUserId = owner->id;
        a.nickname = "n";
        a.token = "t";
        a.enabled = true;
        (void)store->upsertAccount(a);
      }
      // Every fourth account has a ledger row, every tenth is marked.
      if (i % 4 == 0) (void)store->takeQuota("dev-" + std::to_string(user.id) + "-" + std::to_string(i));
      // Only the first user's accounts get ledger rows and marks: 250 rows and 100 marks, with
      // both on every twentieth account (0, 20, 40 and so on).
      if (i % 10 == 0)
        (void)store->markAccountTokenInvalid("dev-" + std::to_string(user.id) + "-" + std::to_string(i), "x");
    }
  }
  // The store is closed before its directory is deleted, so the database file is not removed under
  // it.
  ~Fixture() {
    (void)store->close();
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call and then shared by every benchmark, so ledger rows written by one remain
// for the next.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void bmGetUserByToken(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->getUserByToken(f.user.apiToken));
}
BENCHMARK(bmGetUserByToken);

void bmPickAccount(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::string> skip;
  for (auto _ : state) {
    auto a = f.store->pickAccount(f.user.id, skip);
    // SkipWithError does not return, so the line below still runs for the failed result.
    if (!a) state.SkipWithError(a.error().text().c_str());
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(bmPickAccount);

void bmPickAccountSkipTwo(benchmark::State& state) {
  Fixture& f = fixture();
  // Accounts 1 and 2 got neither a ledger row nor a mark from the fixture.
  std::vector<std::string> skip = {"dev-" + std::to_string(f.user.id) + "-1",
                                   "dev-" + std::to_string(f.user.id) + "-2"};
  for (auto _ : state) benchmark::DoNotOptimize(f.store->pickAccount(f.user.id, skip));
}
BENCHMARK(bmPickAccountSkipTwo);

void bmTakeQuota(benchmark::State& state) {
  Fixture& f = fixture();
  std::string prefix = "dev-" + std::to_string(f.user.id) + "-";
  // Each thread starts at its own index and steps by the thread count. With 4 threads, thread 1
  // takes 1, 5, 9 up to 997, then wraps to 1, so no two threads ask for the same account.
  int i = static_cast<int>(state.thread_index());
  int64_t failed = 0;
  for (auto _ : state) {
    auto r = f.store->takeQuota(prefix + std::to_string(i % kAccounts));
    if (!r) ++failed;
    i += static_cast<int>(state.threads());
  }
  state.SetItemsProcessed(state.iterations());
  // kAvgThreads divides the sum over the threads by their number: 8 failures across 4 threads show
  // as 2.
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
}
// Wall time, since CPU time would leave out what a thread spends blocked on a commit.
BENCHMARK(bmTakeQuota)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace vorn

BENCHMARK_MAIN();
