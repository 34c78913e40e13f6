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

// Exact, not approximate: before each lookup the loop asks its own SQLite
// connection for PRAGMA data_version, and cached entries are used only
// while that value equals the one read just before they were read. Any
// commit by another connection (this process's counts included, the command
// line tool, an operator's sqlite3) changes it.
//
// A turn: commit the queued counts in one transaction; then, per loop with
// callers in the turn, read that loop's data_version and after it the
// callers' users and candidates (answering the lookups that missed, as
// GetUserByToken and PickAccount would); then wake each loop once, which
// stores the fresh entries before resuming its callers.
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
  // the caller's loop's entries for it in the same turn.
  net::awaitable<Result<QuotaResult>> Take(std::string key, std::string token);

 private:
  struct loopState;
  struct Job {
    std::string token;
    std::string key;  // empty for a lookup
    loopState* loop = nullptr;
    std::optional<Found>* found = nullptr;
    std::optional<Result<QuotaResult>>* taken = nullptr;
    boost::asio::any_io_executor ex;
    std::function<void()> resume;  // to be called on ex
  };
  struct loopTurn;

  loopState* stateOf(const void* context) const;
  std::optional<Found> fromMemory(loopState& st, const std::string& token) const;
  net::awaitable<void> queue(Job job);
  void drain();
  void runTurn(std::vector<Job>& jobs);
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
};

}  // namespace vorn
