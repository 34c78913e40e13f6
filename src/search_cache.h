// The store work of the metered search path around each call: before it,
// the API token's user and a random pick among the user's accounts; after
// it, the count. Lookups are answered from a per-event-loop cache when it is
// fresh; everything else (misses, counts) is done in shared turns on the
// database workers, so a burst of calls costs a few hops instead of two
// each.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model.h"
#include "net/http.h"
#include "quota.h"
#include "storage.h"

namespace vorn {

namespace net {
class Loops;
}

// Exact, not approximate: before each lookup the loop reads the store's
// change counter on its own SQLite connection, and cached entries are used
// only while it equals the loop's stamp. Every write to the users, accounts
// and quota tables bumps it, whoever makes it (the command line tool, an
// operator's sqlite3, other units of this process).
//
// Our own counts must not empty the caches, or a loaded node would refill
// them about once per request: the turn that commits them reads the counter
// just before and after them inside its write transaction and tells every
// loop. A loop still stamped "before" applies the counts to its cached quota
// rows and moves its stamp to "after"; any other loop drops its entries.
//
// A turn: commit the queued counts in one transaction; then read the
// counter and after it the users and candidates of the lookups that missed
// (answering them as GetUserByToken and PickAccount would); then wake each
// loop once, which takes the counts and the fresh entries before resuming
// its callers.
class searchCache {
 public:
  struct Found {
    Result<NodeUser> user;
    std::optional<Result<Account>> pick;  // set when the user was found
  };

  // One connection per loop of `loops`, opened here, before the loops run.
  // Callers on any other executor are always served by a turn.
  searchCache(Store& store, const quotaService& quota, net::Loops& loops, boost::asio::thread_pool& db);
  ~searchCache();
  searchCache(const searchCache&) = delete;
  searchCache& operator=(const searchCache&) = delete;

  // GetUserByToken(token) and, for a found user, PickAccount(id, {}).
  net::awaitable<Found> UserAndPick(std::string token);
  // Counts one call, committed before it returns. A token also refreshes
  // the caller's loop's entries for it in the same turn when that loop's
  // entries were stale.
  net::awaitable<Result<QuotaResult>> Take(std::string key, std::string token);

 private:
  struct loopState;
  struct Job {
    std::string token;
    std::string key;  // empty for a lookup
    loopState* loop = nullptr;
    std::optional<Found>* found = nullptr;
    std::optional<Result<QuotaResult>>* taken = nullptr;
    std::optional<int64_t> stamp;  // the loop's stamp when a count was queued
    bool refresh = false;          // a count whose loop needs its token's entries again
    boost::asio::any_io_executor ex;
    std::function<void()> resume;  // to be called on ex
  };
  struct loopTurn;
  struct countNote;

  loopState* stateOf(const void* context) const;
  std::optional<Found> fromMemory(loopState& st, const std::string& token) const;
  net::awaitable<void> queue(Job job);
  void drain();
  void runTurn(std::vector<Job>& jobs);
  std::shared_ptr<const countNote> noteOf(int64_t before, int64_t after,
                                         const std::vector<Result<QuotaResult>>& results);
  bool reaches(const std::optional<int64_t>& stamp, const countNote* note) const;
  void lookUp(std::vector<loopTurn>& turns);
  void lookUpToken(std::vector<loopTurn>& turns, const std::string& token);

  Store& store_;
  const quotaService& quota_;
  boost::asio::thread_pool& db_;
  std::optional<PickRule> rule_;
  std::vector<std::unique_ptr<loopState>> loops_;  // fixed after construction: read without a lock
  std::mutex mu_;
  std::vector<Job> queue_;
  bool draining_ = false;
  // Touched by the one turn running at a time: the first and last counter
  // values of our latest unbroken run of notes.
  std::optional<std::pair<int64_t, int64_t>> chain_;
};

}  // namespace vorn
