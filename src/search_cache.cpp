#include "search_cache.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "logging.h"
#include "net/loops.h"
#include "sqlite.h"

namespace vorn {

namespace asio = boost::asio;

struct searchCache::loopState {
  const void* context = nullptr;
  // Used inline by the loop and, after each commit, by a turn on a worker;
  // `probing` keeps them apart without making the loop wait.
  std::unique_ptr<sqlite::Connection> probe;  // null when it could not be opened
  std::atomic<bool> probing{false};

  // Touched on the loop's thread only.
  std::optional<int64_t> version;                                      // data_version of the entries
  std::unordered_map<std::string, NodeUser> users;                     // by API token
  std::unordered_map<int64_t, std::vector<PickCandidate>> candidates;  // by user id

  // This is the one SQLite call made on an I/O thread. It does not wait on
  // locks: the connection has no busy handler, so a lock it cannot get fails
  // at once (read as stale); it only runs this pragma and leaves no
  // transaction open, so it holds nothing another connection could wait on;
  // and when a turn is using the connection the loop reads the cache as
  // stale instead of waiting for it.
  std::optional<int64_t> versionNow() {
    if (probing.exchange(true, std::memory_order_acquire)) return std::nullopt;
    auto v = probe->data_version();
    probing.store(false, std::memory_order_release);
    if (!v) return std::nullopt;
    return *v;
  }

  // On a worker, which may wait the few microseconds the loop holds it.
  std::optional<int64_t> versionForTurn() {
    while (probing.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    auto v = probe->data_version();
    probing.store(false, std::memory_order_release);
    if (!v) return std::nullopt;
    return *v;
  }

  void drop() {
    users.clear();
    candidates.clear();
  }
};

// What one turn found for the callers of one loop.
struct searchCache::loopTurn {
  struct Entry {
    std::string token;
    NodeUser user;
    std::vector<PickCandidate> candidates;
  };
  loopState* st = nullptr;
  asio::any_io_executor ex;
  std::vector<Job*> jobs;
  std::optional<int64_t> version;  // read before the entries
  std::vector<Entry> entries;
};

searchCache::searchCache(Store& store, const quotaService& quota, net::Loops& loops, asio::thread_pool& db)
    : store_(store), quota_(quota), db_(db), rule_(store.PickRules()) {
  for (size_t i = 0; i < loops.size(); ++i) {
    auto st = std::make_unique<loopState>();
    st->context = &loops.at(i);
    if (rule_ && !store.Path().empty()) {
      // Opened with the usual lock waits (its settings may need a lock),
      // then switched to failing at once.
      auto c = sqlite::Connection::open(store.Path());
      if (c) {
        (*c)->fail_when_busy();
        st->probe = std::move(*c);
      } else {
        logf("[search] 打开选号缓存的数据库连接失败（该线程改走数据库查询）: {}", c.error().text());
      }
    }
    loops_.push_back(std::move(st));
  }
}

searchCache::~searchCache() = default;

searchCache::loopState* searchCache::stateOf(const void* context) const {
  for (const auto& st : loops_)
    if (st->context == context && st->probe) return st.get();
  return nullptr;
}

net::awaitable<searchCache::Found> searchCache::UserAndPick(std::string token) {
  auto ex = co_await asio::this_coro::executor;
  loopState* st = stateOf(&asio::query(ex, asio::execution::context));
  if (st != nullptr) {
    if (auto v = st->versionNow()) {
      if (v != st->version) {
        st->drop();
        st->version = v;
      }
      if (auto hit = fromMemory(*st, token)) co_return std::move(*hit);
    }
  }
  std::optional<Found> found;
  Job job;
  job.token = std::move(token);
  job.loop = st;
  job.found = &found;
  co_await queue(std::move(job));
  co_return std::move(*found);
}

net::awaitable<Result<QuotaResult>> searchCache::Take(std::string key, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Result<QuotaResult>> taken;
  Job job;
  job.token = std::move(token);
  job.key = std::move(key);
  job.loop = stateOf(&asio::query(ex, asio::execution::context));
  job.taken = &taken;
  co_await queue(std::move(job));
  co_return std::move(*taken);
}

std::optional<searchCache::Found> searchCache::fromMemory(loopState& st, const std::string& token) const {
  auto u = st.users.find(token);
  if (u == st.users.end()) return std::nullopt;
  auto cands = st.candidates.find(u->second.id);
  if (cands == st.candidates.end()) return std::nullopt;
  return Found{u->second, pickFrom(cands->second, {}, *rule_)};
}

net::awaitable<void> searchCache::queue(Job job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        job.ex = asio::get_associated_executor(*h);
        job.resume = [h] { std::move(*h)(); };
        bool start = false;
        {
          std::lock_guard lk(mu_);
          queue_.push_back(std::move(job));
          start = !draining_;
          draining_ = true;
        }
        if (start) asio::post(db_, [this] { drain(); });
      },
      asio::use_awaitable);
}

void searchCache::drain() {
  for (;;) {
    std::vector<Job> jobs;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      jobs.swap(queue_);
    }
    runTurn(jobs);
  }
}

void searchCache::runTurn(std::vector<Job>& jobs) {
  std::vector<std::string> keys;
  std::vector<Job*> takers;
  for (auto& j : jobs) {
    if (j.key.empty()) continue;
    keys.push_back(j.key);
    takers.push_back(&j);
  }
  if (!keys.empty()) {
    auto results = quota_.TakeBatch(keys);
    for (size_t i = 0; i < takers.size(); ++i) takers[i]->taken->emplace(std::move(results[i]));
  }

  // Callers by loop: each loop is woken once per turn.
  std::vector<loopTurn> turns;
  for (auto& j : jobs) {
    const void* ctx = &asio::query(j.ex, asio::execution::context);
    auto t = std::find_if(turns.begin(), turns.end(), [&](const loopTurn& x) {
      return &asio::query(x.ex, asio::execution::context) == ctx;
    });
    if (t == turns.end()) {
      t = turns.insert(turns.end(), loopTurn{});
      t->st = j.loop;
      t->ex = j.ex;
    }
    t->jobs.push_back(&j);
  }
  lookUp(turns);
  for (auto& lt : turns) {
    std::vector<std::function<void()>> resumes;
    resumes.reserve(lt.jobs.size());
    for (Job* j : lt.jobs) resumes.push_back(std::move(j->resume));
    asio::post(lt.ex, [st = lt.st, version = lt.version, entries = std::move(lt.entries),
                       resumes = std::move(resumes)]() mutable {
      if (st != nullptr && version && (!st->version || *st->version <= *version)) {
        if (st->version != version) {
          st->drop();
          st->version = version;
        }
        for (auto& e : entries) {
          int64_t id = e.user.id;
          st->users.insert_or_assign(std::move(e.token), std::move(e.user));
          st->candidates.insert_or_assign(id, std::move(e.candidates));
        }
      }
      for (auto& r : resumes) r();
    });
  }
}

// Each loop's data_version first, then the rows: rows read after it are at
// least as new, so a loop may keep them for as long as it still reads that
// value. The lookups that missed pick among the same rows, by PickAccount's
// rule. Rows are read once per token for all loops.
void searchCache::lookUp(std::vector<loopTurn>& turns) {
  for (auto& lt : turns)
    if (lt.st != nullptr) lt.version = lt.st->versionForTurn();
  std::vector<std::string_view> done;
  for (auto& lt : turns) {
    for (Job* j : lt.jobs) {
      if (j->token.empty() && j->found == nullptr) continue;
      if (std::find(done.begin(), done.end(), j->token) != done.end()) continue;
      done.push_back(j->token);
      lookUpToken(turns, j->token);
    }
  }
}

void searchCache::lookUpToken(std::vector<loopTurn>& turns, const std::string& token) {
  auto user = store_.GetUserByToken(token);
  std::optional<Result<std::vector<PickCandidate>>> cands;
  if (user && rule_) cands = store_.PickCandidates(user->id);
  bool have = cands && *cands;
  for (auto& lt : turns) {
    bool asked = false;
    for (Job* k : lt.jobs) {
      if (k->token != token) continue;
      asked = true;
      if (k->found == nullptr) continue;
      k->found->emplace(Found{user, std::nullopt});
      if (!user) continue;
      if (have) {
        (*k->found)->pick = pickFrom(**cands, {}, *rule_);
      } else {
        (*k->found)->pick = store_.PickAccount(user->id, {});
      }
    }
    if (asked && lt.version && have) lt.entries.push_back({token, *user, **cands});
  }
}

}  // namespace vorn
