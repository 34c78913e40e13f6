#include "meter/meter.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/logging.h"
#include "base/metrics.h"
#include "net/loops.h"
#include "net/offload.h"
#include "store/change_watch.h"
#include "store/ledger.h"

namespace vorn {

namespace asio = boost::asio;

namespace {
std::optional<int64_t> valueOf(const Result<int64_t>& r) {
  if (!r) return std::nullopt;
  return *r;
}

Result<Meter::Picked> pickedOf(const Result<const PickCandidate*>& c) {
  if (!c) return c.error();
  return Meter::Picked{(*c)->account.xcxOpenid, (*c)->account.userid};
}
Result<Meter::Picked> pickedOf(const Result<Account>& a) {
  if (!a) return a.error();
  return Meter::Picked{a->xcxOpenid, a->userid};
}

// One of our commits: the change counter just before and just after it.
struct CountNote {
  int64_t before = 0;
  int64_t after = 0;
};
}  // namespace

struct Meter::LoopState {
  struct Entry {
    std::string token;
    std::shared_ptr<const NodeUser> user;
    std::vector<PickCandidate> candidates;
  };

  const void* context = nullptr;
  asio::any_io_executor ex;
  // The loop's own look at the database; its mark is taken just before the
  // counter that matched the stamp: while nobody commits, that still holds.
  std::unique_ptr<ChangeWatch> watch;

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
      watch->clearMark();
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
    watch->clearMark();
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
    watch->clearMark();
  }
};

// What one turn found for the callers of one loop.
struct Meter::LoopTurn {
  LoopState* st = nullptr;
  asio::any_io_executor ex;
  std::vector<Job*> jobs;
  std::optional<int64_t> label;  // change counter read before the entries
  uint64_t epoch = 0;
  std::vector<LoopState::Entry> entries;
};

Meter::Meter(Store& store, net::Loops& loops, asio::thread_pool& db, MeterDeps deps)
    : store_(store),
      db_(db),
      rule_{store.quotaPolicy(), deps.clock != nullptr ? deps.clock : &SystemClock::instance(), deps.random},
      inMemory_(changeCounter(store).ok()) {
  for (size_t i = 0; i < loops.size(); ++i) {
    auto st = std::make_unique<LoopState>();
    st->context = &loops.at(i);
    st->ex = loops.at(i).get_executor();
    if (inMemory_) st->watch = watchChanges(store);
    loops_.push_back(std::move(st));
  }
}

Meter::~Meter() = default;

Meter::LoopState* Meter::stateOf(const void* context) const {
  for (const auto& st : loops_)
    if (st->context == context && st->watch) return st.get();
  return nullptr;
}

std::optional<Meter::Found> Meter::userAndPickHere(const asio::any_io_executor& ex, const std::string& token) {
  LoopState* st = stateOf(&asio::query(ex, asio::execution::context));
  if (st == nullptr) return std::nullopt;
  if (st->epoch != epoch_.load(std::memory_order_acquire)) {
    st->drop();
    st->stamp.reset();
    return std::nullopt;
  }
  if (st->watch->unchangedSinceMark()) return fromMemory(*st, token);
  st->watch->mark();
  auto c = st->watch->counter();
  if (c && st->stamp != c) st->takeNotes();
  // Otherwise the entries stay: the note of a commit made just now may
  // still be on its way, and the turn's own entries replace them.
  if (c && st->stamp == c) return fromMemory(*st, token);
  st->watch->clearMark();
  return std::nullopt;
}

net::awaitable<Meter::Found> Meter::userAndPick(std::string token) {
  auto ex = co_await asio::this_coro::executor;
  if (auto hit = userAndPickHere(ex, token)) co_return std::move(*hit);
  std::optional<Found> found;
  Job job;
  job.token = std::move(token);
  job.loop = stateOf(&asio::query(ex, asio::execution::context));
  job.found = &found;
  co_await queue(std::move(job));
  co_return std::move(*found);
}

std::optional<Meter::Found> Meter::fromMemory(LoopState& st, const std::string& token) {
  auto u = st.users.find(token);
  if (u == st.users.end()) return std::nullopt;
  auto cands = st.candidates.find(u->second->id);
  if (cands == st.candidates.end()) return std::nullopt;
  auto& cached = cands->second;
  if (uint64_t ex = exhaustions_.load(std::memory_order_acquire); ex != cached.exhaustions) {
    cached.exhaustions = ex;
    layLedgerOver(cached.list);
  }
  return Found{u->second, pickedOf(pickAmong(cached.list, {}, rule()))};
}

net::awaitable<void> Meter::queue(Job job) {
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

void Meter::drain() {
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

void Meter::runTurn(std::vector<Job>& jobs) {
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
void Meter::lookUp(std::vector<LoopTurn>& turns) {
  std::optional<int64_t> label;
  if (inMemory_) {
    label = valueOf(changeCounter(store_));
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

void Meter::lookUpToken(std::vector<LoopTurn>& turns, const std::string& token) {
  Result<std::shared_ptr<const NodeUser>> user = Error("");
  if (auto u = store_.getUserByToken(token)) {
    user = std::make_shared<const NodeUser>(std::move(*u));
  } else {
    user = u.error();
  }
  std::optional<Result<std::vector<PickCandidate>>> cands;
  if (user && inMemory_) cands = store_.pickCandidates((*user)->id);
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
        (*k->found)->pick = pickedOf(pickAmong(**cands, {}, rule()));
      } else {
        (*k->found)->pick = pickedOf(store_.pickAccount((*user)->id, {}));
      }
    }
    if (asked && lt.label && have) lt.entries.push_back({token, *user, **cands});
  }
}

// ---- ledger ----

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

// The ledger's rows are newer than the ones read with candidates.
void Meter::layLedgerOver(std::vector<PickCandidate>& candidates) {
  std::lock_guard lk(ledgerMu_);
  for (auto& pc : candidates) {
    if (auto v = views_.find(pc.account.xcxOpenid); v != views_.end()) {
      pc.counted = v->second.counted;
      pc.windowStart = v->second.windowStart;
      pc.used = v->second.used;
      continue;
    }
    // Not loaded (or dropped by someone else's write): its counts still in
    // memory are not in the row just read.
    if (auto p = pending_.find(pc.account.xcxOpenid); p != pending_.end())
      for (const auto& m : p->second) count(pc, m.now, m.n, rule_.policy.window.count());
  }
}

QuotaResult Meter::resultOf(const std::string& key, const QuotaView& v, int64_t now) const {
  QuotaResult r;
  r.key = key;
  r.limit = rule_.policy.limit;
  if (!v.counted || now - v.windowStart >= rule_.policy.window.count()) {
    r.remaining = r.limit;
    return r;
  }
  r.used = v.used;
  r.remaining = std::max<int64_t>(r.limit - v.used, 0);
  r.exhausted = r.limit - v.used <= 0;
  r.windowStart = v.windowStart;
  r.resetAt = v.windowStart + rule_.policy.window.count();
  return r;
}

std::optional<QuotaResult> Meter::takeInMemory(int64_t owner, const std::string& key) {
  int64_t now = rule_.clock->unix();
  QuotaResult r;
  bool arm = false;
  {
    std::lock_guard lk(ledgerMu_);
    auto it = views_.find(key);
    if (it == views_.end()) return std::nullopt;
    count(it->second, now, 1, rule_.policy.window.count());
    if (it->second.used == rule_.policy.limit) exhaustions_.fetch_add(1, std::memory_order_acq_rel);
    auto& p = pending_[key];
    if (!p.empty() && p.back().now == now) {
      ++p.back().n;
    } else {
      p.push_back({now, 1});
    }
    countUsageLocked(owner, key, now, CallOutcome::Answered);
    armFlushLocked(arm);
    r = resultOf(key, it->second, now);
  }
  if (arm) armFlush(kCountCommitDelay);
  return r;
}

std::optional<Result<QuotaResult>> Meter::takeHere(int64_t owner, const std::string& key) {
  if (!inMemory_) return std::nullopt;
  auto r = takeInMemory(owner, key);
  if (!r) return std::nullopt;
  return Result<QuotaResult>(std::move(*r));
}

net::awaitable<Result<QuotaResult>> Meter::take(int64_t owner, std::string key) {
  if (!inMemory_) {
    auto r = co_await net::offload(db_, [&] { return store_.takeQuota(key); });
    if (r) countUsage(owner, key, CallOutcome::Answered);
    co_return r;
  }
  if (auto r = takeInMemory(owner, key)) co_return std::move(*r);
  // The account's row is not loaded yet: a worker loads it first.
  co_return co_await net::offload(db_, [&] { return takeLoaded(owner, key); });
}

Result<QuotaResult> Meter::takeLoaded(int64_t owner, const std::string& key) {
  {
    std::lock_guard turn(turnMu_);
    syncLocked(valueOf(changeCounter(store_)));
    auto loaded = loadLocked(key);
    if (!loaded) return loaded.error();
    if (!*loaded) return errNotFound();
  }
  // Loaded rows stay until the ledger is dropped, which a change made in
  // the meantime by someone else may do: then load again.
  for (int i = 0; i < 3; ++i) {
    if (auto r = takeInMemory(owner, key)) return std::move(*r);
    std::lock_guard turn(turnMu_);
    auto loaded = loadLocked(key);
    if (!loaded) return loaded.error();
    if (!*loaded) return errNotFound();
  }
  return Error("额度记账失败：账号额度反复被外部修改");
}

net::awaitable<Result<QuotaResult>> Meter::status(std::string key) {
  // Read after a check of the change counter, so an edit made since the
  // last pick shows (a failed call is not the path worth saving a hop on).
  co_return co_await net::offload(db_, [&] { return statusNow(key); });
}

Result<QuotaResult> Meter::statusNow(const std::string& key) {
  if (!inMemory_) return store_.quotaStatus(key);
  std::lock_guard turn(turnMu_);
  syncLocked(valueOf(changeCounter(store_)));
  auto loaded = loadLocked(key);
  if (!loaded) return loaded.error();
  if (!*loaded) return store_.quotaStatus(key);  // no such account: the untouched quota
  std::lock_guard lk(ledgerMu_);
  return resultOf(key, views_.at(key), rule_.clock->unix());
}

net::awaitable<Meter::Named> Meter::userAndAccount(std::string token, std::string xcx, bool withStatus) {
  co_return co_await net::offload(db_, [&] {
    Named out{Error(""), std::nullopt, std::nullopt};
    auto user = store_.getUserByToken(token);
    if (!user) {
      out.user = user.error();
      return out;
    }
    out.owner = store_.accountOwner(xcx);
    if (withStatus && *out.owner && **out.owner == user->id) out.status = statusNow(xcx);
    out.user = std::make_shared<const NodeUser>(std::move(*user));
    return out;
  });
}

net::awaitable<Meter::Released> Meter::markUnusable(int64_t owner, std::string xcx, std::string reason,
                                                     std::vector<std::string> skip, bool next) {
  countUsage(owner, xcx, CallOutcome::Switched);
  co_return co_await net::offload(db_, [&] {
    Released out{store_.markAccountTokenInvalid(xcx, reason), std::nullopt};
    if (next) out.next = pickNow(owner, skip);
    return out;
  });
}

// The candidates as they are now, with the ledger's rows over them.
Result<Meter::Picked> Meter::pickNow(int64_t owner, const std::vector<std::string>& skip) {
  if (!inMemory_) return pickedOf(store_.pickAccount(owner, skip));
  std::lock_guard turn(turnMu_);
  syncLocked(valueOf(changeCounter(store_)));
  auto cands = store_.pickCandidates(owner);
  if (!cands) return cands.error();
  layLedgerOver(*cands);
  return pickedOf(pickAmong(*cands, skip, rule()));
}

net::awaitable<Result<QuotaSnapshot>> Meter::snapshot(int64_t owner) {
  co_return co_await net::offload(db_, [&] { return snapshotNow(owner); });
}

Result<QuotaSnapshot> Meter::snapshotNow(int64_t owner) {
  flush();
  return snapshotOf(store_, rule_.policy, owner);
}

// ---- usage ----

int64_t Meter::hourOf(int64_t now) {
  // Local clock hours are an hour long, so the last one found serves until
  // it ends; the zone lookup behind a fresh one costs more than the count.
  if (hourStart_ == 0 || now < hourStart_ || now >= hourStart_ + 3600) hourStart_ = usageHourOf(now);
  return hourStart_;
}

void Meter::countUsageLocked(int64_t owner, const std::string& xcx, int64_t now, CallOutcome outcome) {
  int64_t hour = hourOf(now);
  auto it = usage_.find(UsageKey{owner, xcx, hour});
  if (it == usage_.end()) {
    UsageCount u;
    u.ownerId = owner;
    u.xcx = xcx;
    u.hour = hour;
    it = usage_.emplace(UsageKey{owner, xcx, hour}, std::move(u)).first;
  }
  auto& u = it->second;
  switch (outcome) {
    case CallOutcome::Answered: ++u.ok; break;
    case CallOutcome::Failed: ++u.failed; break;
    case CallOutcome::Exhausted: ++u.exhausted; break;
    case CallOutcome::Switched: ++u.switched; break;
  }
}

void Meter::countUsage(int64_t owner, const std::string& xcx, CallOutcome outcome) {
  int64_t now = rule_.clock->unix();
  bool arm = false;
  {
    std::lock_guard lk(ledgerMu_);
    countUsageLocked(owner, xcx, now, outcome);
    armFlushLocked(arm);
  }
  if (arm) armFlush(kCountCommitDelay);
}

// ---- loading and committing ----

// Loads the account's row (with its counts still in memory replayed on it)
// unless it is loaded; false when there is no such account.
Result<bool> Meter::loadLocked(const std::string& key) {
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
    for (const auto& m : p->second) count(v, m.now, m.n, rule_.policy.window.count());
  views_.emplace(key, v);
  if (v.counted && v.used >= rule_.policy.limit) exhaustions_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

// A counter that moved without our commits means someone else wrote: every
// loaded row may be stale, so all are dropped (the counts in memory stay,
// and are replayed when a row is loaded again).
void Meter::syncLocked(std::optional<int64_t> counter) {
  if (!counter) return;
  if (known_ && *known_ == *counter) return;
  if (known_) {
    std::lock_guard lk(ledgerMu_);
    views_.clear();
    epoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  known_ = counter;
}

// With ledgerMu_ held: arm is set when this caller must arm the timer.
void Meter::armFlushLocked(bool& arm) {
  arm = !flushArmed_;
  flushArmed_ = true;
}

void Meter::armFlush(std::chrono::milliseconds delay) {
  auto t = std::make_shared<asio::steady_timer>(db_, delay);
  t->async_wait([this, t](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard turn(turnMu_);
    flushLocked();
  });
}

void Meter::flush() {
  std::lock_guard turn(turnMu_);
  flushLocked();
}

void Meter::flushLocked() {
  std::unordered_map<std::string, std::vector<Moment>> taken;
  std::map<UsageKey, UsageCount> used;
  {
    std::lock_guard lk(ledgerMu_);
    flushArmed_ = false;
    taken.swap(pending_);
    used.swap(usage_);
  }
  if (taken.empty() && used.empty()) return;
  std::vector<QuotaCount> counts;
  for (const auto& [key, moments] : taken)
    for (const auto& m : moments) counts.push_back({key, m.now, m.n});
  std::vector<UsageCount> usage;
  usage.reserve(used.size());
  for (auto& [k, u] : used) usage.push_back(std::move(u));
  // The usage history goes in the quota counts' write transaction: both or
  // neither.
  Result<CommittedCounts> done = commitQuotaCounts(store_, counts, usage);
  const bool usageDone = done.ok();
  if (!done) {
    Error e = done.error();
    logf("[search] 额度记账写入失败（{} 次调用留在内存中，稍后重试）: {}", counts.size(), e.text());
    metrics::countCommitFailure();
    bool arm = false;
    {
      // Back in front of the counts taken since, in their order.
      std::lock_guard lk(ledgerMu_);
      if (!done) {
        for (auto& [key, moments] : taken) {
          auto& p = pending_[key];
          p.insert(p.begin(), moments.begin(), moments.end());
        }
      }
      if (!usageDone) {
        for (auto& u : usage) {
          auto& into = usage_[UsageKey{u.ownerId, u.xcx, u.hour}];
          if (into.hour == 0) {
            into.ownerId = u.ownerId;
            into.xcx = u.xcx;
            into.hour = u.hour;
          }
          into.ok += u.ok;
          into.failed += u.failed;
          into.exhausted += u.exhausted;
          into.switched += u.switched;
        }
      }
      armFlushLocked(arm);
    }
    if (arm) armFlush(std::chrono::duration_cast<std::chrono::milliseconds>(kCountRetryDelay));
    return;
  }
  if (counts.empty() || !inMemory_) return;
  // A change by someone else before our commit: the rows may be stale.
  syncLocked(done->before);
  known_ = done->after;
  for (const auto& st : loops_) {
    if (!st->watch) continue;
    std::lock_guard lk(st->notesMu);
    st->notes.push_back({done->before, done->after});
  }
}

size_t Meter::pendingCounts() {
  std::lock_guard lk(ledgerMu_);
  size_t n = 0;
  for (const auto& [key, moments] : pending_) n += moments.size();
  return n;
}

std::vector<UsageCount> Meter::pendingUsage() {
  std::lock_guard lk(ledgerMu_);
  std::vector<UsageCount> out;
  out.reserve(usage_.size());
  for (const auto& [k, u] : usage_) out.push_back(u);
  return out;
}

}  // namespace vorn
