// The quota ledger in memory: for the accounts it has loaded, their quota
// row as it will be once every count still in memory is committed, the
// units reserved by calls in flight, and the batched commits. One thread
// commits for every loop: it sleeps until the oldest count waiting is due
// and is woken only by the first count of an empty batch, so a metered call
// costs no wake-up of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "meter/lease.h"
#include "meter/usage_counts.h"
#include "store/quota.h"
#include "store/store.h"

namespace vorn {

// How long a count may wait in memory before it is committed: what a crash
// can lose, against one commit per call.
inline constexpr std::chrono::milliseconds kCountCommitDelay{10};
// After a failed commit the counts stay in memory and are tried again.
inline constexpr std::chrono::seconds kCountRetryDelay{1};

// One of our commits: the store's change counter just before and just
// after it.
struct CountNote {
  int64_t before = 0;
  int64_t after = 0;
};

class Ledger {
 public:
  // committed is called after each commit of counts, on the committing
  // thread (or the thread that flushes). Counts wait commitDelay at most.
  Ledger(Store& store, const Clock& clock, std::chrono::milliseconds commitDelay,
         std::function<void(const CountNote&)> committed);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  const QuotaPolicy& policy() const { return policy_; }
  const Clock& clock() const { return clock_; }
  // Moves whenever the loaded rows are dropped.
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

  // ---- In memory, any thread, never the store ----
  enum class Grant { Granted, Spent, Busy, Unknown };
  // One unit of the account's window for a call about to start. Spent: the
  // window is used up (q set); Busy: what is left is reserved (q set);
  // Unknown: the row is not loaded.
  Grant reserve(const std::string& xcx, QuotaResult* q);
  // An account drawn uniformly among the candidates (in id order, skipping
  // skip) that the quota lets through now, with a unit reserved when
  // `reserve`. index -1: none; busy when one had units left, all reserved.
  struct Drawn {
    int index = -1;
    bool busy = false;
    bool unknown = false;  // a candidate's row is not loaded: nothing reserved
  };
  Drawn draw(const std::vector<PickedAccount>& candidates, const std::vector<std::string>& skip, bool reserve,
             RandomSource& random);
  void giveBack(const std::string& xcx);
  // A call answered: counted, its reserved unit (when `reserved`) turned
  // into the count; none when the row is not loaded.
  std::optional<QuotaResult> countReserved(int64_t owner, const std::string& xcx, bool reserved);
  void countUsage(int64_t owner, const std::string& xcx, CallOutcome outcome);

  // ---- On a database worker ----
  // countReserved, loading the row first.
  Result<QuotaResult> countLoaded(int64_t owner, const std::string& xcx, bool reserved);
  // The account's quota with every count in memory, after a look at the
  // store's change counter.
  Result<QuotaResult> status(const std::string& xcx);
  // Every account of the owner (all for 0 or less) with every count in
  // memory, without committing.
  Result<QuotaItems> items(int64_t owner);

  // Turns: loads, reads of rows to lay counts over, and commits take turns,
  // so a load never reads the store while counts are on their way into it.
  std::unique_lock<std::mutex> turn() { return std::unique_lock(turnMu_); }
  // With the turn held: drops every row when someone else wrote since the
  // counter was last seen; returns the counter read.
  std::optional<int64_t> syncLocked();
  // With the turn held: loads the candidates' rows just read, unless loaded.
  void loadLocked(const std::vector<PickCandidate>& rows);
  // With the turn held: loads the account's row; false when there is no
  // such account.
  Result<bool> loadLocked(const std::string& xcx);

  // Commits the counts in memory. Blocking: on a database worker, or at
  // shutdown once the loops and workers have stopped.
  void flush();
  // Ends the committing thread, then commits what is left. Before whatever
  // `committed` reaches goes away; counts made later wait for a flush().
  void stop();
  size_t pendingCounts();
  std::vector<UsageCount> pendingUsage();

 private:
  // Calls counted at one moment, not yet committed.
  struct Moment {
    int64_t now = 0;
    int64_t n = 0;
  };
  // All the ledger holds of one account, so a call finds it in one lookup.
  struct Slot {
    std::optional<QuotaWindow> row;  // loaded: the stored row with every count in memory
    int64_t reserved = 0;            // units held by leases
    std::vector<Moment> pending;     // counts not yet committed
    bool idle() const { return !row && reserved <= 0 && pending.empty(); }
  };
  void syncTo(std::optional<int64_t> counter);
  void replay(const Slot& s, QuotaWindow& w) const;
  void addLocked(const std::string& xcx, QuotaWindow w);
  bool loadedLocked(const std::string& xcx) const;
  QuotaResult countLocked(int64_t owner, const std::string& xcx, Slot& s, int64_t now, bool reserved, bool& arm);
  // True when the committer is to be woken (the batch was empty).
  bool armLocked(std::chrono::milliseconds delay);
  void committerLoop();
  void flushLocked();

  Store& store_;
  const Clock& clock_;
  const std::chrono::milliseconds delay_;
  const QuotaPolicy policy_;
  std::function<void(const CountNote&)> committed_;

  std::mutex turnMu_;
  std::optional<int64_t> known_;  // the change counter the rows are exact for; turnMu_

  // Guards what follows. For every account: the units counted in its live
  // window (its row, or the stored row with its pending counts replayed)
  // plus the units reserved never exceed the limit, and reserved is the
  // number of leases holding a unit. Counts leave pending only into a
  // commit (turnMu_). Dropping the rows keeps counts and reservations.
  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
  UsageCounts usage_;
  bool armed_ = false;  // counts wait: the committer sleeps until dueAt_
  std::chrono::steady_clock::time_point dueAt_;
  bool stopping_ = false;
  std::condition_variable due_;  // with mu_: armed or stopping
  std::atomic<uint64_t> epoch_{0};

  std::thread committer_;  // last: started once the rest is built
};

}  // namespace vorn
