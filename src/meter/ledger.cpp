#include "meter/ledger.h"

#include <algorithm>

#include "base/logging.h"
#include "base/metrics.h"
#include "store/change_watch.h"
#include "store/ledger.h"

namespace vorn {

namespace {
std::optional<int64_t> valueOf(const Result<int64_t>& r) {
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

Ledger::Ledger(Store& store, const Clock& clock, std::chrono::milliseconds commitDelay,
               std::function<void(const CountNote&)> committed)
    : store_(store),
      clock_(clock),
      delay_(commitDelay),
      policy_(store.quotaPolicy()),
      committed_(std::move(committed)),
      committer_([this] { committerLoop(); }) {}

Ledger::~Ledger() { stop(); }

// ---- in memory ----

Ledger::Grant Ledger::reserve(const std::string& xcx, QuotaResult* q) {
  int64_t now = clock_.unix();
  std::lock_guard lk(mu_);
  auto it = slots_.find(xcx);
  if (it == slots_.end() || !it->second.row) return Grant::Unknown;
  Slot& s = it->second;
  if (policy_.pickable(*s.row, now, s.reserved)) {
    ++s.reserved;
    return Grant::Granted;
  }
  *q = policy_.resultOf(xcx, *s.row, now);
  return policy_.pickable(*s.row, now) ? Grant::Busy : Grant::Spent;
}

Ledger::Drawn Ledger::draw(const std::vector<PickedAccount>& candidates, const std::vector<std::string>& skip,
                           bool reserve, RandomSource& random) {
  int64_t now = clock_.unix();
  // Candidates are few (a user's accounts): no allocation for the usual sizes.
  struct Fit {
    int index;
    Slot* slot;
  };
  Fit small[32];
  std::vector<Fit> big;
  const bool spill = candidates.size() > std::size(small);
  if (spill) big.reserve(candidates.size());
  size_t n = 0;
  Drawn out;
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (!skip.empty() && std::find(skip.begin(), skip.end(), c.xcx) != skip.end()) continue;
    auto it = slots_.find(c.xcx);
    if (it == slots_.end() || !it->second.row) {
      out.unknown = true;
      return out;
    }
    Slot& s = it->second;
    if (!policy_.pickable(*s.row, now)) continue;
    if (reserve && !policy_.pickable(*s.row, now, s.reserved)) {
      out.busy = true;
      continue;
    }
    Fit f{static_cast<int>(i), &s};
    if (spill) {
      big.push_back(f);
    } else {
      small[n] = f;
    }
    ++n;
  }
  if (n == 0) return out;
  uint64_t k = random.below(n);
  const Fit& f = spill ? big[k] : small[k];
  out.index = f.index;
  out.busy = false;
  if (reserve) ++f.slot->reserved;
  return out;
}

void Ledger::giveBack(const std::string& xcx) {
  std::lock_guard lk(mu_);
  auto it = slots_.find(xcx);
  if (it == slots_.end()) return;
  if (it->second.reserved > 0) --it->second.reserved;
  if (it->second.idle()) slots_.erase(it);
}

bool Ledger::armLocked(std::chrono::milliseconds delay) {
  if (armed_) return false;
  armed_ = true;
  dueAt_ = std::chrono::steady_clock::now() + delay;
  return true;
}

QuotaResult Ledger::countLocked(int64_t owner, const std::string& xcx, Slot& s, int64_t now, bool reserved,
                                bool& arm) {
  policy_.count(*s.row, now, 1);
  auto& p = s.pending;
  if (!p.empty() && p.back().now == now) {
    ++p.back().n;
  } else {
    p.push_back({now, 1});
  }
  if (reserved && s.reserved > 0) --s.reserved;
  usage_.add(owner, xcx, now, CallOutcome::Answered);
  arm = armLocked(delay_);
  return policy_.resultOf(xcx, *s.row, now);
}

std::optional<QuotaResult> Ledger::countReserved(int64_t owner, const std::string& xcx, bool reserved) {
  int64_t now = clock_.unix();
  QuotaResult r;
  bool arm = false;
  {
    std::lock_guard lk(mu_);
    auto it = slots_.find(xcx);
    if (it == slots_.end() || !it->second.row) return std::nullopt;
    r = countLocked(owner, xcx, it->second, now, reserved, arm);
  }
  if (arm) due_.notify_one();
  return r;
}

void Ledger::countUsage(int64_t owner, const std::string& xcx, CallOutcome outcome) {
  int64_t now = clock_.unix();
  bool arm = false;
  {
    std::lock_guard lk(mu_);
    usage_.add(owner, xcx, now, outcome);
    arm = armLocked(delay_);
  }
  if (arm) due_.notify_one();
}

// ---- on a worker ----

Result<QuotaResult> Ledger::countLoaded(int64_t owner, const std::string& xcx, bool reserved) {
  // Loaded rows stay until someone else's write drops them, which may
  // happen in the meantime: then load again.
  for (int i = 0; i < 3; ++i) {
    {
      auto t = turn();
      syncLocked();
      auto loaded = loadLocked(xcx);
      if (!loaded) return loaded.error();
      if (!*loaded) {
        if (reserved) giveBack(xcx);
        return errNotFound();
      }
    }
    if (auto r = countReserved(owner, xcx, reserved)) return std::move(*r);
  }
  if (reserved) giveBack(xcx);
  return Error("额度记账失败：账号额度反复被外部修改");
}

Result<QuotaResult> Ledger::status(const std::string& xcx) {
  auto t = turn();
  syncLocked();
  auto loaded = loadLocked(xcx);
  if (!loaded) return loaded.error();
  if (!*loaded) return store_.quotaStatus(xcx);  // no such account: the untouched quota
  std::lock_guard lk(mu_);
  return policy_.resultOf(xcx, *slots_.at(xcx).row, clock_.unix());
}

Result<QuotaItems> Ledger::items(int64_t owner) {
  auto t = turn();
  syncLocked();
  auto rows = store_.quotaRows(owner);
  if (!rows) return rows.error();
  int64_t now = clock_.unix();
  QuotaItems out;
  std::lock_guard lk(mu_);
  for (auto& [key, row] : *rows) {
    QuotaWindow w = row;
    if (auto it = slots_.find(key); it != slots_.end()) {
      if (it->second.row) {
        w = *it->second.row;
      } else {
        replay(it->second, w);
      }
    }
    out.insert_or_assign(key, policy_.itemOf(key, w, now));
  }
  return out;
}

// ---- loading ----

void Ledger::replay(const Slot& s, QuotaWindow& w) const {
  for (const auto& m : s.pending) policy_.count(w, m.now, m.n);
}

void Ledger::addLocked(const std::string& xcx, QuotaWindow w) {
  Slot& s = slots_[xcx];
  replay(s, w);
  s.row = w;
}

bool Ledger::loadedLocked(const std::string& xcx) const {
  auto it = slots_.find(xcx);
  return it != slots_.end() && it->second.row;
}

std::optional<int64_t> Ledger::syncLocked() {
  auto c = valueOf(changeCounter(store_));
  syncTo(c);
  return c;
}

// A counter that moved without our commits means someone else wrote: every
// loaded row may be stale, so all are dropped (the counts in memory and the
// reservations stay; counts are replayed when a row is loaded again).
void Ledger::syncTo(std::optional<int64_t> counter) {
  if (!counter) return;
  if (known_ && *known_ == *counter) return;
  if (known_) {
    std::lock_guard lk(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      it->second.row.reset();
      it = it->second.idle() ? slots_.erase(it) : std::next(it);
    }
    epoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  known_ = counter;
}

void Ledger::loadLocked(const std::vector<PickCandidate>& rows) {
  std::lock_guard lk(mu_);
  for (const auto& pc : rows)
    if (!loadedLocked(pc.account.xcxOpenid)) addLocked(pc.account.xcxOpenid, pc.quota);
}

Result<bool> Ledger::loadLocked(const std::string& xcx) {
  {
    std::lock_guard lk(mu_);
    if (loadedLocked(xcx)) return true;
  }
  auto owner = store_.accountOwner(xcx);
  if (!owner) {
    if (owner.error().is(ErrKind::NotFound)) return false;
    return owner.error();
  }
  auto row = store_.quotaStatus(xcx);
  if (!row) return row.error();
  QuotaWindow w;
  if (row->windowStart > 0) w = QuotaWindow{true, row->windowStart, row->used};
  std::lock_guard lk(mu_);
  addLocked(xcx, w);
  return true;
}

// ---- committing ----

void Ledger::committerLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    due_.wait(lk, [this] { return armed_ || stopping_; });
    // dueAt_ is read again after each wake: a flush meanwhile may have
    // started a new batch.
    while (armed_ && !stopping_ && std::chrono::steady_clock::now() < dueAt_) due_.wait_until(lk, dueAt_);
    if (stopping_) return;
    if (!armed_) continue;  // flushed by someone else
    lk.unlock();
    {
      auto t = turn();
      flushLocked();
    }
    lk.lock();
  }
}

void Ledger::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  due_.notify_all();
  if (committer_.joinable()) committer_.join();
  flush();
}

void Ledger::flush() {
  auto t = turn();
  flushLocked();
}

void Ledger::flushLocked() {
  std::vector<std::pair<std::string, std::vector<Moment>>> taken;
  std::vector<UsageCount> usage;
  {
    std::lock_guard lk(mu_);
    armed_ = false;
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (!it->second.pending.empty()) taken.emplace_back(it->first, std::move(it->second.pending));
      it->second.pending.clear();
      it = it->second.idle() ? slots_.erase(it) : std::next(it);
    }
    usage = usage_.take();
  }
  if (taken.empty() && usage.empty()) return;
  std::vector<QuotaCount> counts;
  for (const auto& [key, moments] : taken)
    for (const auto& m : moments) counts.push_back({key, m.now, m.n});
  // The usage history goes in the quota counts' write transaction: both or
  // neither.
  Result<CommittedCounts> done = commitQuotaCounts(store_, counts, usage);
  if (!done) {
    logf("[meter] 额度记账写入失败（{} 次调用留在内存中，稍后重试）: {}", counts.size(), done.error().text());
    metrics::countCommitFailure();
    bool arm = false;
    {
      // Back in front of the counts taken since, in their order.
      std::lock_guard lk(mu_);
      for (auto& [key, moments] : taken) {
        auto& p = slots_[key].pending;
        p.insert(p.begin(), moments.begin(), moments.end());
      }
      usage_.putBack(usage);
      arm = armLocked(std::chrono::duration_cast<std::chrono::milliseconds>(kCountRetryDelay));
    }
    if (arm) due_.notify_one();
    return;
  }
  if (counts.empty()) return;
  // A change by someone else before our commit: the rows may be stale.
  syncTo(done->before);
  known_ = done->after;
  committed_(CountNote{done->before, done->after});
}

size_t Ledger::pendingCounts() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [key, s] : slots_) n += s.pending.size();
  return n;
}

std::vector<UsageCount> Ledger::pendingUsage() {
  std::lock_guard lk(mu_);
  return usage_.copy();
}

}  // namespace vorn
