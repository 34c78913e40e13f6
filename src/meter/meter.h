// The metered call's state, owned in one place: the quota policy, the exact
// in-memory ledger and its batched commits, account picking and rotation,
// the per-event-loop caches and change detection, and the usage counts.
//
// The face is asynchronous: a call on an event loop is answered from that
// loop's cache or the ledger when they are current, and otherwise waits for
// a turn on the database workers, which serves every waiting caller at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "meter/pick.h"
#include "store/usage.h"
#include "net/http.h"
#include "store/quota.h"
#include "store/records.h"
#include "store/store.h"

namespace vorn {

namespace net {
class Loops;
}
class ChangeWatch;

// How long a count may wait in memory before it is committed: what a crash
// can lose, against one commit per call.
inline constexpr std::chrono::milliseconds kCountCommitDelay{10};
// After a failed commit the counts stay in memory and are tried again.
inline constexpr std::chrono::seconds kCountRetryDelay{1};

// How a metered call ended on an account, for the usage history.
enum class CallOutcome { Answered, Failed, Exhausted, Switched };

// What the meter is built with besides the store; tests set both.
struct MeterDeps {
  const Clock* clock = nullptr;    // the system clock when null
  RandomSource* random = nullptr;  // a generator per thread when null
};

// Exact, not approximate: before each lookup the loop checks whether the
// store's change counter moved (every write to the users, accounts and quota
// tables bumps it, whoever makes it: the command line tool, an operator's
// sqlite3, other units of this process), and cached entries are used only
// while it equals the loop's stamp.
//
// Our own commits of counts must not empty the caches: the commit reads the
// counter just before and after them inside its write transaction and
// leaves a note for every loop, which moves a loop stamped "before" to
// "after"; any other change drops the loop's entries.
//
// The ledger holds, for the accounts it has loaded, their quota row as it
// will be once every count still in memory is committed. A row is loaded
// from the store with the uncommitted counts of its account replayed on it,
// so it stays exact across reloads; when the counter shows a change that is
// not ours, every loaded row is dropped and loaded again on its next use.
class Meter {
 public:
  // What a call uses of the chosen account.
  struct Picked {
    std::string xcxOpenid;
    std::string userid;
  };
  struct Found {
    Result<std::shared_ptr<const NodeUser>> user;
    std::optional<Result<Picked>> pick;  // set when the user was found
  };
  // A call naming its account: the token's user, the account's owner, and
  // the account's quota when it is the user's.
  struct Named {
    Result<std::shared_ptr<const NodeUser>> user;
    std::optional<Result<int64_t>> owner;
    std::optional<Result<QuotaResult>> status;
  };
  // An account given back as unusable: the mark, and the next pick when asked.
  struct Released {
    Result<Account> marked;
    std::optional<Result<Picked>> next;
  };
  // One watch per loop of `loops`, opened here, before the loops run.
  // Callers on any other executor are always served by a turn.
  Meter(Store& store, net::Loops& loops, boost::asio::thread_pool& db, MeterDeps deps = {});
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  const QuotaPolicy& policy() const { return rule_.policy; }
  int64_t limit() const { return rule_.policy.limit; }

  // The token's user and, for a found user, an account picked for it.
  net::awaitable<Found> userAndPick(std::string token);
  // The same from the calling loop's cache, without suspending; none when
  // it takes a turn on the workers. The call's hot path: no coroutine frame.
  std::optional<Found> userAndPickHere(const boost::asio::any_io_executor& ex, const std::string& token);
  // The token's user and the named account's owner and (withStatus) quota.
  net::awaitable<Named> userAndAccount(std::string token, std::string xcx, bool withStatus);
  // Counts an answered call on the account (quota and usage).
  net::awaitable<Result<QuotaResult>> take(int64_t owner, std::string xcx);
  // The same when the account's row is in memory; none when it needs a worker.
  std::optional<Result<QuotaResult>> takeHere(int64_t owner, const std::string& xcx);
  // The account's quota with every count still in memory.
  net::awaitable<Result<QuotaResult>> status(std::string xcx);
  // Marks the account's token unusable; with `next`, picks the owner's next
  // account, skipping the ones in skip, as the first pick would.
  net::awaitable<Released> markUnusable(int64_t owner, std::string xcx, std::string reason,
                                        std::vector<std::string> skip, bool next);
  // Every account of the owner (all for 0 or less) with every answered call.
  net::awaitable<Result<QuotaSnapshot>> snapshot(int64_t owner);
  // The same, blocking: on a database worker.
  Result<QuotaSnapshot> snapshotNow(int64_t owner);
  // A call's end for the usage history (answered calls are counted by take).
  void countUsage(int64_t owner, const std::string& xcx, CallOutcome outcome);

  // Commits the counts still in memory. Blocking: on a database worker, or
  // at shutdown once the loops and workers have stopped.
  void flush();
  // Counts taken in memory and not yet handed to the store (for metrics).
  size_t pendingCounts();
  // The usage counts not yet handed to the store, by owner, account, hour.
  std::vector<UsageCount> pendingUsage();

 private:
  struct LoopState;
  struct Job {
    std::string token;
    LoopState* loop = nullptr;
    std::optional<Found>* found = nullptr;
    boost::asio::any_io_executor ex;
    std::function<void()> resume;  // to be called on ex
  };
  struct LoopTurn;
  struct QuotaView {
    bool counted = false;  // a row exists
    int64_t windowStart = 0;
    int64_t used = 0;
  };
  // Calls counted at one moment, not yet committed.
  struct Moment {
    int64_t now = 0;
    int64_t n = 0;
  };
  using UsageKey = std::tuple<int64_t, std::string, int64_t>;  // owner, account, hour

  // The rule with a generator for the calling thread when none was given.
  PickRule rule() const {
    PickRule r = rule_;
    if (r.random == nullptr) r.random = &threadRandom();
    return r;
  }
  LoopState* stateOf(const void* context) const;
  std::optional<Found> fromMemory(LoopState& st, const std::string& token);
  net::awaitable<void> queue(Job job);
  void drain();
  void runTurn(std::vector<Job>& jobs);
  void lookUp(std::vector<LoopTurn>& turns);
  void lookUpToken(std::vector<LoopTurn>& turns, const std::string& token);
  Result<Picked> pickNow(int64_t owner, const std::vector<std::string>& skip);

  // Ledger. The *Locked functions run with turnMu_ held.
  QuotaResult resultOf(const std::string& key, const QuotaView& v, int64_t now) const;
  void layLedgerOver(std::vector<PickCandidate>& candidates);
  std::optional<QuotaResult> takeInMemory(int64_t owner, const std::string& key);
  Result<QuotaResult> takeLoaded(int64_t owner, const std::string& key);
  Result<QuotaResult> statusNow(const std::string& key);
  void syncLocked(std::optional<int64_t> counter);
  Result<bool> loadLocked(const std::string& key);
  void flushLocked();
  void armFlushLocked(bool& arm);
  void armFlush(std::chrono::milliseconds delay);
  int64_t hourOf(int64_t now);
  void countUsageLocked(int64_t owner, const std::string& xcx, int64_t now, CallOutcome outcome);

  Store& store_;
  boost::asio::thread_pool& db_;
  PickRule rule_;
  bool inMemory_ = false;  // the store has a change counter: counts are kept here
  std::vector<std::unique_ptr<LoopState>> loops_;  // fixed after construction: read without a lock
  std::mutex mu_;
  std::vector<Job> queue_;
  bool draining_ = false;

  // Turns, loads and commits take turns on this, so a load never reads the
  // store while counts taken out of memory are on their way into it.
  std::mutex turnMu_;
  std::optional<int64_t> known_;  // the change counter the ledger is exact for

  std::mutex ledgerMu_;
  std::unordered_map<std::string, QuotaView> views_;
  std::unordered_map<std::string, std::vector<Moment>> pending_;
  std::map<UsageKey, UsageCount> usage_;
  int64_t hourStart_ = 0;  // the local clock hour of the last count, cached
  bool flushArmed_ = false;
  // Moves whenever the ledger drops its rows: loops drop their entries too.
  std::atomic<uint64_t> epoch_{0};
  // Moves whenever a loaded row reaches the limit. A count can make an
  // account unpickable only then, so a loop lays the ledger's rows over its
  // cached candidates only when this moved since it last did.
  std::atomic<uint64_t> exhaustions_{1};
};

}  // namespace vorn
