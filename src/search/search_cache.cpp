#include "search/search_cache.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/logging.h"
#include "net/loops.h"
#include "net/offload.h"
#include "store/sqlite.h"

namespace vorn {

namespace asio = boost::asio;

namespace {
std::optional<int64_t> valueOf(const Result<int64_t>& r) {
  if (!r) return std::nullopt;
  return *r;
}

Result<SearchCache::Picked> pickedOf(const Result<const PickCandidate*>& c) {
  if (!c) return c.error();
  return SearchCache::Picked{(*c)->account.xcxOpenid, (*c)->account.userid};
}
Result<SearchCache::Picked> pickedOf(const Result<Account>& a) {
  if (!a) return a.error();
  return SearchCache::Picked{a->xcxOpenid, a->userid};
}

// One of our commits: the change counter just before and just after it.
struct CountNote {
  int64_t before = 0;
  int64_t after = 0;
};
}  // namespace

struct SearchCache::LoopState {
  struct Entry {
    std::string token;
    std::shared_ptr<const NodeUser> user;
    std::vector<PickCandidate> candidates;
  };

  const void* context = nullptr;
  asio::any_io_executor ex;
  std::unique_ptr<sqlite::Connection> probe;  // the loop's own; null when it could not be opened
  std::unique_ptr<sqlite::CommitWatch> watch;  // null: read the counter on every lookup
  // The wal-index header read just before the counter that matched the
  // stamp: while it reads the same, nobody has committed since.
  std::optional<sqlite::CommitWatch::Header> seen;

  // Left by commits on a worker, taken by the loop.
  std::mutex notesMu;
  std::vector<CountNote> notes;

  // Touched on the loop's thread only.
  std::optional<int64_t> stamp;  // change counter of the entries
  uint64_t epoch = 0;            // the ledger's epoch of the entries
  std::unordered_map<std::string, std::shared_ptr<const NodeUser>> users;  // by API token
  struct Candidates {
    std::vector<PickCandidate> list;
    uint64_t exhaustions = 0;  // the ledger's exhaustions laid over them
  };
  std::unordered_map<int64_t, Candidates> candidates;  // by user id

  // This is the one SQLite call made on an I/O thread. It does not wait on
  // locks: the connection has no busy handler, so a lock it cannot get fails
  // at once (read as stale); and it leaves no transaction open, so it holds
  // nothing another connection could wait on.
  std::optional<int64_t> counterNow() {
    auto v = readChangeCount(*probe);
    if (!v) return std::nullopt;
    return *v;
  }

  void takeNotes() {
    std::vector<CountNote> got;
    {
      std::lock_guard lk(notesMu);
      got.swap(notes);
    }
    for (const auto& n : got) {
      if (stamp && *stamp >= n.after) continue;  // the entries were read after this commit
      if (stamp != n.before) {
        drop();
        stamp.reset();
        continue;
      }
      stamp = n.after;
      seen.reset();
    }
  }

  // Entries read after the counter was `label`, in ledger epoch `ep`.
  void adopt(const std::optional<int64_t>& label, uint64_t ep, uint64_t current, std::vector<Entry>& entries) {
    if (!label || ep != current || (stamp && *stamp > *label)) return;
    if (stamp != label || epoch != ep) {
      drop();
      stamp = label;
      epoch = ep;
    }
    seen.reset();
    for (auto& e : entries) {
      int64_t id = e.user->id;
      users.insert_or_assign(std::move(e.token), std::move(e.user));
      // The ledger was laid over them when the turn read them: maybe older.
      candidates.insert_or_assign(id, Candidates{std::move(e.candidates), 0});
    }
  }

  void drop() {
    users.clear();
    candidates.clear();
    seen.reset();
  }
};

// What one turn found for the callers of one loop.
struct SearchCache::LoopTurn {
  LoopState* st = nullptr;
  asio::any_io_executor ex;
  std::vector<Job*> jobs;
  std::optional<int64_t> label;  // change counter read before the entries
  uint64_t epoch = 0;
  std::vector<LoopState::Entry> entries;
};

SearchCache::SearchCache(Store& store, const QuotaService& quota, net::Loops& loops, asio::thread_pool& db)
    : store_(store), quota_(quota), db_(db), rule_(store.pickRules()) {
  for (size_t i = 0; i < loops.size(); ++i) {
    auto st = std::make_unique<LoopState>();
    st->context = &loops.at(i);
    st->ex = loops.at(i).get_executor();
    if (rule_ && !store.path().empty()) {
      // Opened with the usual lock waits (its settings may need a lock),
      // then switched to failing at once.
      auto c = sqlite::Connection::open(store.path());
      if (c) {
        (*c)->failWhenBusy();
        st->watch = sqlite::CommitWatch::open(**c);
        st->probe = std::move(*c);
      } else {
        logf("[search] 打开选号缓存的数据库连接失败（该线程改走数据库查询）: {}", c.error().text());
      }
    }
    loops_.push_back(std::move(st));
  }
}

SearchCache::~SearchCache() = default;

SearchCache::LoopState* SearchCache::stateOf(const void* context) const {
  for (const auto& st : loops_)
    if (st->context == context && st->probe) return st.get();
  return nullptr;
}

net::awaitable<SearchCache::Found> SearchCache::userAndPick(std::string token) {
  auto ex = co_await asio::this_coro::executor;
  LoopState* st = stateOf(&asio::query(ex, asio::execution::context));
  if (st != nullptr) {
    if (st->epoch != epoch_.load(std::memory_order_acquire)) {
      st->drop();
      st->stamp.reset();
    } else if (st->seen && st->watch && *st->seen == st->watch->header()) {
      if (auto hit = fromMemory(*st, token)) co_return std::move(*hit);
    } else {
      std::optional<sqlite::CommitWatch::Header> h;
      if (st->watch) h = st->watch->header();
      if (auto c = st->counterNow()) {
        if (st->stamp != c) st->takeNotes();
        // Otherwise the entries stay: the note of a commit made just now may
        // still be on its way, and the turn's own entries replace them.
        if (st->stamp == c) {
          st->seen = h;
          if (auto hit = fromMemory(*st, token)) co_return std::move(*hit);
        }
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

std::optional<SearchCache::Found> SearchCache::fromMemory(LoopState& st, const std::string& token) {
  auto u = st.users.find(token);
  if (u == st.users.end()) return std::nullopt;
  auto cands = st.candidates.find(u->second->id);
  if (cands == st.candidates.end()) return std::nullopt;
  auto& cached = cands->second;
  if (uint64_t ex = exhaustions_.load(std::memory_order_acquire); ex != cached.exhaustions) {
    cached.exhaustions = ex;
    layLedgerOver(cached.list);
  }
  return Found{u->second, pickedOf(pickAmong(cached.list, {}, *rule_))};
}

net::awaitable<void> SearchCache::queue(Job job) {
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

void SearchCache::drain() {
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

void SearchCache::runTurn(std::vector<Job>& jobs) {
  // Callers by loop: each loop is woken once per turn.
  std::vector<LoopTurn> turns;
  for (auto& j : jobs) {
    const void* ctx = &asio::query(j.ex, asio::execution::context);
    auto t = std::find_if(turns.begin(), turns.end(), [&](const LoopTurn& x) {
      return &asio::query(x.ex, asio::execution::context) == ctx;
    });
    if (t == turns.end()) {
      t = turns.insert(turns.end(), LoopTurn{});
      t->st = j.loop;
      t->ex = j.ex;
    }
    t->jobs.push_back(&j);
  }
  {
    std::lock_guard turn(turnMu_);
    lookUp(turns);
  }
  for (auto& lt : turns) {
    std::vector<std::function<void()>> resumes;
    resumes.reserve(lt.jobs.size());
    for (Job* j : lt.jobs) resumes.push_back(std::move(j->resume));
    asio::post(lt.ex, [this, st = lt.st, label = lt.label, ep = lt.epoch, entries = std::move(lt.entries),
                       resumes = std::move(resumes)]() mutable {
      if (st != nullptr) {
        st->takeNotes();
        st->adopt(label, ep, epoch_.load(std::memory_order_acquire), entries);
      }
      for (auto& r : resumes) r();
    });
  }
}

// The change counter first, then the rows: rows read after it are at least
// as new, so a loop may keep them for as long as it still reads that value.
// The lookups pick among the same rows, by pickAccount's rule, with the
// ledger's rows over them. Rows are read once per token for all loops.
void SearchCache::lookUp(std::vector<LoopTurn>& turns) {
  std::optional<int64_t> label;
  if (rule_) {
    label = valueOf(store_.changeCount());
    syncLocked(label);
  }
  uint64_t ep = epoch_.load(std::memory_order_acquire);
  for (auto& lt : turns) {
    if (lt.st == nullptr) continue;
    lt.label = label;
    lt.epoch = ep;
  }
  std::vector<std::string_view> done;
  for (auto& lt : turns) {
    for (Job* j : lt.jobs) {
      if (std::find(done.begin(), done.end(), j->token) != done.end()) continue;
      done.push_back(j->token);
      lookUpToken(turns, j->token);
    }
  }
}

void SearchCache::lookUpToken(std::vector<LoopTurn>& turns, const std::string& token) {
  Result<std::shared_ptr<const NodeUser>> user = Error("");
  if (auto u = store_.getUserByToken(token)) {
    user = std::make_shared<const NodeUser>(std::move(*u));
  } else {
    user = u.error();
  }
  std::optional<Result<std::vector<PickCandidate>>> cands;
  if (user && rule_) cands = store_.pickCandidates((*user)->id);
  bool have = cands && *cands;
  if (have) layLedgerOver(**cands);
  for (auto& lt : turns) {
    bool asked = false;
    for (Job* k : lt.jobs) {
      if (k->token != token) continue;
      asked = true;
      k->found->emplace(Found{user, std::nullopt});
      if (!user) continue;
      if (have) {
        (*k->found)->pick = pickedOf(pickAmong(**cands, {}, *rule_));
      } else {
        (*k->found)->pick = pickedOf(store_.pickAccount((*user)->id, {}));
      }
    }
    if (asked && lt.label && have) lt.entries.push_back({token, *user, **cands});
  }
}

// ---- ledger ----

// The ledger's rows are newer than the ones read with candidates.
void SearchCache::layLedgerOver(std::vector<PickCandidate>& candidates) {
  std::lock_guard lk(ledgerMu_);
  for (auto& pc : candidates) {
    auto v = views_.find(pc.account.xcxOpenid);
    if (v == views_.end()) continue;
    pc.counted = v->second.counted;
    pc.windowStart = v->second.windowStart;
    pc.used = v->second.used;
  }
}

QuotaResult SearchCache::resultOf(const std::string& key, const QuotaView& v, int64_t now) const {
  QuotaResult r;
  r.key = key;
  r.limit = rule_->limit;
  if (!v.counted || now - v.windowStart >= rule_->window) {
    r.remaining = r.limit;
    return r;
  }
  r.used = v.used;
  r.remaining = std::max<int64_t>(r.limit - v.used, 0);
  r.exhausted = r.limit - v.used <= 0;
  r.windowStart = v.windowStart;
  r.resetAt = v.windowStart + rule_->window;
  return r;
}

namespace {
// takeQuota's rule on a row.
template <class View>
void count(View& v, int64_t now, int64_t n, int64_t window) {
  if (!v.counted || now - v.windowStart >= window) {
    v.counted = true;
    v.windowStart = now;
    v.used = n;
  } else {
    v.used += n;
  }
}
}  // namespace

std::optional<QuotaResult> SearchCache::takeInMemory(const std::string& key) {
  int64_t now = rule_->clock->unix();
  QuotaResult r;
  bool arm = false;
  {
    std::lock_guard lk(ledgerMu_);
    auto it = views_.find(key);
    if (it == views_.end()) return std::nullopt;
    count(it->second, now, 1, rule_->window);
    if (it->second.used == rule_->limit) exhaustions_.fetch_add(1, std::memory_order_acq_rel);
    auto& p = pending_[key];
    if (!p.empty() && p.back().now == now) {
      ++p.back().n;
    } else {
      p.push_back({now, 1});
    }
    arm = !flushArmed_;
    flushArmed_ = true;
    r = resultOf(key, it->second, now);
  }
  if (arm) armFlush(kCountCommitDelay);
  return r;
}

net::awaitable<Result<QuotaResult>> SearchCache::take(std::string key) {
  if (!rule_) co_return co_await net::offload(db_, [&] { return quota_.take(key); });
  if (auto r = takeInMemory(key)) co_return std::move(*r);
  // The account's row is not loaded yet: a worker loads it first.
  co_return co_await net::offload(db_, [&] { return takeLoaded(key); });
}

Result<QuotaResult> SearchCache::takeLoaded(const std::string& key) {
  {
    std::lock_guard turn(turnMu_);
    syncLocked(valueOf(store_.changeCount()));
    auto loaded = loadLocked(key);
    if (!loaded) return loaded.error();
    if (!*loaded) return errNotFound();
  }
  // Loaded rows stay until the ledger is dropped, which a change made in
  // the meantime by someone else may do: then load again.
  for (int i = 0; i < 3; ++i) {
    if (auto r = takeInMemory(key)) return std::move(*r);
    std::lock_guard turn(turnMu_);
    auto loaded = loadLocked(key);
    if (!loaded) return loaded.error();
    if (!*loaded) return errNotFound();
  }
  return Error("额度记账失败：账号额度反复被外部修改");
}

Result<QuotaResult> SearchCache::status(const std::string& key) {
  if (!rule_) return quota_.status(key);
  std::lock_guard turn(turnMu_);
  syncLocked(valueOf(store_.changeCount()));
  auto loaded = loadLocked(key);
  if (!loaded) return loaded.error();
  if (!*loaded) return quota_.status(key);  // no such account: the untouched quota
  std::lock_guard lk(ledgerMu_);
  return resultOf(key, views_.at(key), rule_->clock->unix());
}

// Loads the account's row (with its counts still in memory replayed on it)
// unless it is loaded; false when there is no such account.
Result<bool> SearchCache::loadLocked(const std::string& key) {
  {
    std::lock_guard lk(ledgerMu_);
    if (views_.count(key) != 0) return true;
  }
  auto owner = store_.accountOwner(key);
  if (!owner) {
    if (owner.error().is(ErrKind::NotFound)) return false;
    return owner.error();
  }
  auto row = store_.quotaStatus(key);
  if (!row) return row.error();
  QuotaView v;
  if (row->windowStart > 0) {
    v.counted = true;
    v.windowStart = row->windowStart;
    v.used = row->used;
  }
  std::lock_guard lk(ledgerMu_);
  if (auto p = pending_.find(key); p != pending_.end())
    for (const auto& m : p->second) count(v, m.now, m.n, rule_->window);
  views_.emplace(key, v);
  if (v.counted && v.used >= rule_->limit) exhaustions_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

// A counter that moved without our commits means someone else wrote: every
// loaded row may be stale, so all are dropped (the counts in memory stay,
// and are replayed when a row is loaded again).
void SearchCache::syncLocked(std::optional<int64_t> counter) {
  if (!counter) return;
  if (known_ && *known_ == *counter) return;
  if (known_) {
    std::lock_guard lk(ledgerMu_);
    views_.clear();
    epoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  known_ = counter;
}

void SearchCache::armFlush(std::chrono::milliseconds delay) {
  auto t = std::make_shared<asio::steady_timer>(db_, delay);
  t->async_wait([this, t](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard turn(turnMu_);
    flushLocked();
  });
}

void SearchCache::flush() {
  std::lock_guard turn(turnMu_);
  flushLocked();
}

void SearchCache::flushLocked() {
  std::unordered_map<std::string, std::vector<Moment>> taken;
  {
    std::lock_guard lk(ledgerMu_);
    flushArmed_ = false;
    taken.swap(pending_);
  }
  if (taken.empty()) return;
  std::vector<QuotaCount> counts;
  for (const auto& [key, moments] : taken)
    for (const auto& m : moments) counts.push_back({key, m.now, m.n});
  auto done = store_.commitQuotaCounts(counts);
  if (!done.before || !done.after) {
    Error e = done.results.empty() || done.results.front() ? Error("未知错误") : done.results.front().error();
    logf("[search] 额度记账写入失败（{} 次调用留在内存中，稍后重试）: {}", counts.size(), e.text());
    bool arm = false;
    {
      // Back in front of the counts taken since, in their order.
      std::lock_guard lk(ledgerMu_);
      for (auto& [key, moments] : taken) {
        auto& p = pending_[key];
        p.insert(p.begin(), moments.begin(), moments.end());
      }
      arm = !flushArmed_;
      flushArmed_ = true;
    }
    if (arm) armFlush(std::chrono::duration_cast<std::chrono::milliseconds>(kCountRetryDelay));
    return;
  }
  // A change by someone else before our commit: the rows may be stale.
  syncLocked(*done.before);
  known_ = *done.after;
  for (const auto& st : loops_) {
    if (!st->probe) continue;
    std::lock_guard lk(st->notesMu);
    st->notes.push_back({*done.before, *done.after});
  }
}

size_t SearchCache::pendingCounts() {
  std::lock_guard lk(ledgerMu_);
  size_t n = 0;
  for (const auto& [key, moments] : pending_) n += moments.size();
  return n;
}

}  // namespace vorn
