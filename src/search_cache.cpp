#include "search_cache.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "logging.h"
#include "net/loops.h"
#include "sqlite.h"

namespace vorn {

namespace asio = boost::asio;

// What one turn committed, for every loop.
struct searchCache::countNote {
  int64_t before = 0;  // change counter just before the counts
  int64_t after = 0;   // and just after them
  std::vector<QuotaResult> counts;  // the ones that counted, in order
};

struct searchCache::loopState {
  struct Entry {
    std::string token;
    NodeUser user;
    std::vector<PickCandidate> candidates;
  };

  const void* context = nullptr;
  asio::any_io_executor ex;
  std::unique_ptr<sqlite::Connection> probe;  // the loop's own; null when it could not be opened

  // Filled by turns on a worker, taken by the loop.
  std::mutex notes_mu;
  std::vector<std::shared_ptr<const countNote>> notes;

  // Touched on the loop's thread only.
  std::optional<int64_t> stamp;                                        // change counter of the entries
  std::unordered_map<std::string, NodeUser> users;                     // by API token
  std::unordered_map<int64_t, std::vector<PickCandidate>> candidates;  // by user id

  // This is the one SQLite call made on an I/O thread. It does not wait on
  // locks: the connection has no busy handler, so a lock it cannot get fails
  // at once (read as stale); and it leaves no transaction open, so it holds
  // nothing another connection could wait on.
  std::optional<int64_t> counterNow() {
    auto v = ReadChangeCount(*probe);
    if (!v) return std::nullopt;
    return *v;
  }

  void takeNotes() {
    std::vector<std::shared_ptr<const countNote>> got;
    {
      std::lock_guard lk(notes_mu);
      got.swap(notes);
    }
    for (const auto& n : got) apply(*n);
  }

  void apply(const countNote& n) {
    if (stamp && *stamp >= n.after) return;  // the entries were read after these counts
    if (stamp != n.before) {
      drop();
      stamp.reset();
      return;
    }
    for (const auto& q : n.counts)
      for (auto& [id, list] : candidates)
        for (auto& pc : list)
          if (pc.account.xcx_openid == q.key) {
            pc.counted = true;
            pc.window_start = q.window_start;
            pc.used = q.used;
          }
    stamp = n.after;
  }

  // Entries read after the counter was `label`.
  void adopt(const std::optional<int64_t>& label, std::vector<Entry>& entries) {
    if (!label || (stamp && *stamp > *label)) return;
    if (stamp != label) {
      drop();
      stamp = label;
    }
    for (auto& e : entries) {
      int64_t id = e.user.id;
      users.insert_or_assign(std::move(e.token), std::move(e.user));
      candidates.insert_or_assign(id, std::move(e.candidates));
    }
  }

  void drop() {
    users.clear();
    candidates.clear();
  }
};

// What one turn found for the callers of one loop.
struct searchCache::loopTurn {
  loopState* st = nullptr;
  asio::any_io_executor ex;
  std::vector<Job*> jobs;
  std::optional<int64_t> label;  // change counter read before the entries
  std::vector<loopState::Entry> entries;
};

searchCache::searchCache(Store& store, const quotaService& quota, net::Loops& loops, asio::thread_pool& db)
    : store_(store), quota_(quota), db_(db), rule_(store.PickRules()) {
  for (size_t i = 0; i < loops.size(); ++i) {
    auto st = std::make_unique<loopState>();
    st->context = &loops.at(i);
    st->ex = loops.at(i).get_executor();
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
    if (auto c = st->counterNow()) {
      if (st->stamp != c) st->takeNotes();
      // Otherwise the entries stay: the note of a count committed just now
      // may still be on its way, and the turn's own entries replace them.
      if (st->stamp == c) {
        if (auto hit = fromMemory(*st, token)) co_return std::move(*hit);
      }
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
  if (job.loop != nullptr) job.stamp = job.loop->stamp;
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
  std::shared_ptr<const countNote> note;
  if (!keys.empty()) {
    std::vector<Result<QuotaResult>> results;
    if (rule_) {
      auto t = store_.TakeQuotaCounted(keys);
      if (t.before && t.after) note = noteOf(*t.before, *t.after, t.results);
      results = std::move(t.results);
    } else {
      results = quota_.TakeBatch(keys);
    }
    for (size_t i = 0; i < takers.size(); ++i) takers[i]->taken->emplace(std::move(results[i]));
    // Early, so that a loop reading the new counter finds the note.
    if (note)
      for (const auto& st : loops_) {
        if (!st->probe) continue;
        std::lock_guard lk(st->notes_mu);
        st->notes.push_back(note);
      }
  }
  for (Job* j : takers) j->refresh = j->loop != nullptr && !j->token.empty() && !reaches(j->stamp, note.get());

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
    asio::post(lt.ex, [st = lt.st, label = lt.label, entries = std::move(lt.entries),
                       resumes = std::move(resumes)]() mutable {
      if (st != nullptr) {
        st->takeNotes();
        st->adopt(label, entries);
      }
      for (auto& r : resumes) r();
    });
  }
  if (!note) return;
  for (const auto& st : loops_) {
    if (!st->probe) continue;
    bool woken = std::any_of(turns.begin(), turns.end(), [&](const loopTurn& lt) { return lt.st == st.get(); });
    if (!woken) asio::post(st->ex, [p = st.get()] { p->takeNotes(); });
  }
}

std::shared_ptr<const searchCache::countNote> searchCache::noteOf(int64_t before, int64_t after,
                                                                  const std::vector<Result<QuotaResult>>& results) {
  auto n = std::make_shared<countNote>();
  n->before = before;
  n->after = after;
  for (const auto& r : results)
    if (r) n->counts.push_back(*r);
  // Notes that follow each other without a foreign commit between them form
  // a chain a loop can walk.
  if (!chain_ || chain_->second != before) chain_.emplace(before, after);
  chain_->second = after;
  return n;
}

// Whether a loop stamped `stamp` when the count was queued reaches this
// turn's counts by applying our notes in order.
bool searchCache::reaches(const std::optional<int64_t>& stamp, const countNote* note) const {
  return note != nullptr && stamp && chain_ && chain_->first <= *stamp && *stamp <= note->before;
}

// The change counter first, then the rows: rows read after it are at least
// as new, so a loop may keep them for as long as it still reads that value.
// The lookups that missed pick among the same rows, by PickAccount's rule.
// Rows are read once per token for all loops.
void searchCache::lookUp(std::vector<loopTurn>& turns) {
  auto wanted = [](const Job* j) { return j->found != nullptr || j->refresh; };
  bool any = false;
  for (auto& lt : turns)
    for (Job* j : lt.jobs) any = any || wanted(j);
  if (!any) return;
  std::optional<int64_t> label;
  if (rule_) {
    if (auto c = store_.ChangeCount()) label = *c;
  }
  for (auto& lt : turns)
    if (lt.st != nullptr) lt.label = label;
  std::vector<std::string_view> done;
  for (auto& lt : turns) {
    for (Job* j : lt.jobs) {
      if (!wanted(j)) continue;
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
      if (k->token != token || (k->found == nullptr && !k->refresh)) continue;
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
    if (asked && lt.label && have) lt.entries.push_back({token, *user, **cands});
  }
}

}  // namespace vorn
