// The metered call's bookkeeping, behind two calls in the shape of a peer
// picker: pick() leases one of the caller's accounts (a unit of its quota
// window reserved), release() ends the lease with the call's outcome and is
// the one place that counts the quota, the usage history and the metrics,
// marks an unusable account and picks the next one.
//
// The face is asynchronous: a call on an event loop is answered from that
// loop's cache and the ledger when they are current, and otherwise waits
// for a turn on the database workers, which serves every waiting caller at
// once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"
#include "meter/lease.h"
#include "meter/ledger.h"
#include "meter/usage_counts.h"
#include "net/http.h"
#include "store/quota.h"
#include "store/records.h"
#include "store/store.h"

namespace vorn {

namespace net {
class Loops;
}
struct LoopCache;

// What the meter is built with besides the store; tests set both.
struct MeterDeps {
  const Clock* clock = nullptr;    // the system clock when null
  RandomSource* random = nullptr;  // threadRandom() when null
  std::chrono::milliseconds commitDelay = kCountCommitDelay;
};

class Meter {
 public:
  using UserResult = Result<std::shared_ptr<const NodeUser>>;

  // One cache per loop of `loops`, opened here, before the loops run.
  // Callers on any other executor are always served by a turn.
  Meter(Store& store, net::Loops& loops, boost::asio::thread_pool& db, MeterDeps deps = {});
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  const QuotaPolicy& policy() const { return ledger_.policy(); }
  int64_t limit() const { return ledger_.policy().limit; }
  const Clock& clock() const { return ledger_.clock(); }

  // The token's user (enabled users only; NotFound otherwise).
  net::awaitable<UserResult> user(std::string token);
  // The same from the calling loop's cache, without suspending; none when
  // it takes a turn. The call's hot path: no coroutine frame.
  std::optional<UserResult> userHere(const boost::asio::any_io_executor& ex, const std::string& token);

  // An account of the owner at random among the enabled, unmarked ones the
  // quota lets through, not in `tried`; with `reserve`, a unit of its
  // window is held until release.
  net::awaitable<AccountLease> pick(int64_t owner, std::vector<std::string> tried, bool reserve);
  std::optional<AccountLease> pickHere(const boost::asio::any_io_executor& ex, int64_t owner,
                                       const std::vector<std::string>& tried, bool reserve);
  // The named account when it is the owner's (err set otherwise); with
  // `reserve`, refused (quota set) when its window has no unit left.
  net::awaitable<AccountLease> pickNamed(int64_t owner, std::string xcx, bool reserve);

  // Ends the lease. The count of an answered call is made in memory when
  // the account's row is there, so the usual release does not suspend.
  net::awaitable<Released> release(AccountLease lease, Outcome outcome);

  // Every account of the owner (all for 0 or less) with every count in
  // memory; nothing is committed. Blocking: on a database worker.
  Result<QuotaSnapshot> snapshotNow(int64_t owner);
  Result<QuotaItems> quotaItemsNow(int64_t owner);
  net::awaitable<Result<QuotaSnapshot>> snapshot(int64_t owner);

  // Commits the counts still in memory. Blocking: on a database worker, or
  // at shutdown once the loops and workers have stopped.
  void flush() { ledger_.flush(); }
  // Ends the committing thread and commits what is left: at shutdown, once
  // the loops and workers have stopped. The destructor does it too.
  void stop() { ledger_.stop(); }
  // Counts in memory not yet handed to the store (for metrics).
  size_t pendingCounts() { return ledger_.pendingCounts(); }
  std::vector<UsageCount> pendingUsage() { return ledger_.pendingUsage(); }

 private:
  struct Job {
    std::string token;
    LoopCache* loop = nullptr;
    std::optional<UserResult>* found = nullptr;
    boost::asio::any_io_executor ex;
    std::function<void()> resume;  // to be called on ex
  };
  struct LoopTurn;

  LoopCache* cacheOf(const boost::asio::any_io_executor& ex) const;
  net::awaitable<void> queue(Job job);
  void drain();
  void runTurn(std::vector<Job>& jobs);
  void lookUp(std::vector<LoopTurn>& turns);
  void lookUpToken(std::vector<LoopTurn>& turns, const std::string& token);
  AccountLease pickNow(int64_t owner, std::vector<std::string> tried, bool reserve);
  // None when a candidate's row is not in the ledger.
  std::optional<AccountLease> leaseOf(int64_t owner, const std::vector<std::string>& tried,
                                      const std::vector<PickedAccount>& candidates, bool reserve);
  bool settleHere(AccountLease& lease, const Outcome& outcome, Released& out);
  Released settleOnWorker(AccountLease& lease, const Outcome& outcome);
  Released releaseUnusable(AccountLease& lease, const std::string& reason);

  Store& store_;
  boost::asio::thread_pool& db_;
  RandomSource& random_;
  Ledger ledger_;
  // Fixed after construction: read without a lock. The ledger's commits
  // leave notes here, so its committer is stopped before they go.
  std::vector<std::unique_ptr<LoopCache>> loops_;

  // The callers waiting for a turn.
  std::mutex mu_;
  std::vector<Job> queue_;
  bool draining_ = false;
};

}  // namespace vorn
