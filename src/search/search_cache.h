// The store work of the metered search path around each call: before it,
// the API token's user and a random pick among the user's accounts; after
// it, the count. Lookups are answered from a per-event-loop cache when it is
// fresh, misses in shared turns on the database workers. Counts are kept in
// a ledger in memory, so a call never waits for a commit: they are
// committed together a few milliseconds later, and at shutdown.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "store/records.h"
#include "net/http.h"
#include "store/quota.h"
#include "store/store.h"

namespace vorn {

namespace net {
class Loops;
}

// How long a count may wait in memory before it is committed: what a crash
// can lose, against one commit per call.
inline constexpr std::chrono::milliseconds kCountCommitDelay{10};
// After a failed commit the counts stay in memory and are tried again.
inline constexpr std::chrono::seconds kCountRetryDelay{1};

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
class SearchCache {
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

  // One connection per loop of `loops`, opened here, before the loops run.
  // Callers on any other executor are always served by a turn.
  SearchCache(Store& store, const QuotaService& quota, net::Loops& loops, boost::asio::thread_pool& db);
  ~SearchCache();
  SearchCache(const SearchCache&) = delete;
  SearchCache& operator=(const SearchCache&) = delete;

  // getUserByToken(token) and, for a found user, pickAccount(id, {}).
  net::awaitable<Found> userAndPick(std::string token);
  // takeQuota(key), counted in memory when the account's row is loaded.
  net::awaitable<Result<QuotaResult>> take(std::string key);
  // quotaStatus(key) with the counts still in memory. Blocking: call it on
  // a database worker.
  Result<QuotaResult> status(const std::string& key);
  // Commits the counts still in memory. Blocking: on a database worker, or
  // at shutdown once the loops and workers have stopped.
  void flush();
  // Counts taken in memory and not yet handed to the store (for metrics).
  size_t pendingCounts();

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

  LoopState* stateOf(const void* context) const;
  std::optional<Found> fromMemory(LoopState& st, const std::string& token);
  net::awaitable<void> queue(Job job);
  void drain();
  void runTurn(std::vector<Job>& jobs);
  void lookUp(std::vector<LoopTurn>& turns);
  void lookUpToken(std::vector<LoopTurn>& turns, const std::string& token);

  // Ledger. The *Locked functions run with turnMu_ held.
  // The row's quota at the moment now (store clock).
  QuotaResult resultOf(const std::string& key, const QuotaView& v, int64_t now) const;
  void layLedgerOver(std::vector<PickCandidate>& candidates);
  std::optional<QuotaResult> takeInMemory(const std::string& key);
  Result<QuotaResult> takeLoaded(const std::string& key);
  void syncLocked(std::optional<int64_t> counter);
  Result<bool> loadLocked(const std::string& key);
  void flushLocked();
  void armFlush(std::chrono::milliseconds delay);

  Store& store_;
  const QuotaService& quota_;
  boost::asio::thread_pool& db_;
  std::optional<PickRule> rule_;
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
  bool flushArmed_ = false;
  // Moves whenever the ledger drops its rows: loops drop their entries too.
  std::atomic<uint64_t> epoch_{0};
  // Moves whenever a loaded row reaches the limit. A count can make an
  // account unpickable only then, so a loop lays the ledger's rows over its
  // cached candidates only when this moved since it last did.
  std::atomic<uint64_t> exhaustions_{1};
};

}  // namespace vorn
