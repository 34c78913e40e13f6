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

int64_t countOf(const std::unordered_map<std::string, int64_t>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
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
  auto it = rows_.find(xcx);
  if (it == rows_.end()) return Grant::Unknown;
  int64_t held = countOf(reserved_, xcx);
  if (policy_.pickable(it->second, now, held)) {
    ++reserved_[xcx];
    return Grant::Granted;
  }
  *q = policy_.resultOf(xcx, it->second, now);
  return policy_.pickable(it->second, now) ? Grant::Busy : Grant::Spent;
}

Ledger::Drawn Ledger::draw(const std::vector<PickedAccount>& candidates, const std::vector<std::string>& skip,
                           bool reserve, RandomSource& random) {
  int64_t now = clock_.unix();
  // Candidates are few (a user's accounts): no allocation for the usual sizes.
  int small[32];
  std::vector<int> big;
  const bool spill = candidates.size() > std::size(small);
  if (spill) big.reserve(candidates.size());
  size_t n = 0;
  Drawn out;
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (!skip.empty() && std::find(skip.begin(), skip.end(), c.xcx) != skip.end()) continue;
    auto row = rows_.find(c.xcx);
    if (row == rows_.end()) {
      out.unknown = true;
      return out;
    }
    if (!policy_.pickable(row->second, now)) continue;
    if (reserve && !policy_.pickable(row->second, now, countOf(reserved_, c.xcx))) {
      out.busy = true;
      continue;
    }
    if (spill) {
      big.push_back(static_cast<int>(i));
    } else {
      small[n] = static_cast<int>(i);
    }
    ++n;
  }
  if (n == 0) return out;
  uint64_t k = random.below(n);
  out.index = spill ? big[k] : small[k];
  out.busy = false;
  if (reserve) ++reserved_[candidates[out.index].xcx];
  return out;
}

void Ledger::giveBack(const std::string& xcx) {
  std::lock_guard lk(mu_);
  auto it = reserved_.find(xcx);
  if (it != reserved_.end() && --it->second <= 0) reserved_.erase(it);
}

bool Ledger::armLocked(std::chrono::milliseconds delay) {
  if (armed_) return false;
  armed_ = true;
  dueAt_ = std::chrono::steady_clock::now() + delay;
  return true;
}

QuotaResult Ledger::countLocked(int64_t owner, const std::string& xcx, QuotaWindow& w, int64_t now, bool reserved,
                                bool& arm) {
  policy_.count(w, now, 1);
  auto& p = pending_[xcx];
  if (!p.empty() && p.back().now == now) {
    ++p.back().n;
  } else {
    p.push_back({now, 1});
  }
  if (auto r = reserved_.find(xcx); reserved && r != reserved_.end() && --r->second <= 0) reserved_.erase(r);
  usage_.add(owner, xcx, now, CallOutcome::Answered);
  arm = armLocked(delay_);
  return policy_.resultOf(xcx, w, now);
}

std::optional<QuotaResult> Ledger::countReserved(int64_t owner, const std::string& xcx, bool reserved) {
  int64_t now = clock_.unix();
  QuotaResult r;
  bool arm = false;
  {
    std::lock_guard lk(mu_);
    auto it = rows_.find(xcx);
    if (it == rows_.end()) return std::nullopt;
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
  return policy_.resultOf(xcx, rows_.at(xcx), clock_.unix());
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
    if (auto it = rows_.find(key); it != rows_.end()) {
      w = it->second;
    } else {
      replayLocked(key, w);
    }
    out.insert_or_assign(key, policy_.itemOf(key, w, now));
  }
  return out;
}

// ---- loading ----

void Ledger::replayLocked(const std::string& xcx, QuotaWindow& w) const {
  auto p = pending_.find(xcx);
  if (p == pending_.end()) return;
  for (const auto& m : p->second) policy_.count(w, m.now, m.n);
}

void Ledger::addLocked(std::string xcx, QuotaWindow w) {
  replayLocked(xcx, w);
  rows_.emplace(std::move(xcx), w);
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
    rows_.clear();
    epoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  known_ = counter;
}

void Ledger::loadLocked(const std::vector<PickCandidate>& rows) {
  std::lock_guard lk(mu_);
  for (const auto& pc : rows)
    if (rows_.count(pc.account.xcxOpenid) == 0) addLocked(pc.account.xcxOpenid, pc.quota);
}

Result<bool> Ledger::loadLocked(const std::string& xcx) {
  {
    std::lock_guard lk(mu_);
    if (rows_.count(xcx) != 0) return true;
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
  std::unordered_map<std::string, std::vector<Moment>> taken;
  std::vector<UsageCount> usage;
  {
    std::lock_guard lk(mu_);
    armed_ = false;
    taken.swap(pending_);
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
        auto& p = pending_[key];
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
  for (const auto& [key, moments] : pending_) n += moments.size();
  return n;
}

std::vector<UsageCount> Ledger::pendingUsage() {
  std::lock_guard lk(mu_);
  return usage_.copy();
}

}  // namespace vorn
