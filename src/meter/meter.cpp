#include "meter/meter.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/logging.h"
#include "base/metrics.h"
#include "meter/loop_cache.h"
#include "net/loops.h"
#include "net/offload.h"
#include "store/change_watch.h"

namespace vorn {

namespace asio = boost::asio;

// What one turn found for the callers of one loop.
struct Meter::LoopTurn {
  // Null when the callers' executor has no cache; they still get their answers, but nothing is
  // kept.
  LoopCache* st = nullptr;
  asio::any_io_executor ex;
  // Points into the vector drain() owns, which must not grow or shrink during the turn.
  std::vector<Job*> jobs;
  std::optional<int64_t> label;  // change counter read before the entries
  uint64_t epoch = 0;
  std::vector<LoopCache::Entry> entries;
};

Meter::Meter(Store& store, net::Loops& loops, asio::thread_pool& db, MeterDeps deps)
    : store_(store),
      db_(db),
      random_(deps.random != nullptr ? *deps.random : threadRandom()),
      ledger_(store, deps.clock != nullptr ? *deps.clock : SystemClock::instance(), deps.commitDelay,
              [this](const CountNote& n) {
                for (const auto& st : loops_)
                  if (st->watch) st->note(n);
              }) {
  for (size_t i = 0; i < loops.size(); ++i) {
    auto st = std::make_unique<LoopCache>();
    st->context = &loops.at(i);
    st->ex = loops.at(i).get_executor();
    st->watch = watchChanges(store);
    loops_.push_back(std::move(st));
  }
}

Meter::~Meter() { ledger_.stop(); }

LoopCache* Meter::cacheOf(const asio::any_io_executor& ex) const {
  // Contexts are compared, not executors, so an executor wrapping the loop's own, such as a
  // strand, finds the same cache.
  const void* context = &asio::query(ex, asio::execution::context);
  for (const auto& st : loops_)
    if (st->context == context && st->watch) return st.get();
  return nullptr;
}

// ---- the token's user ----

std::optional<Meter::UserResult> Meter::userHere(const asio::any_io_executor& ex, const std::string& token) {
  LoopCache* st = cacheOf(ex);
  // The check comes before the find because current() may clear the maps. A token that is absent
  // yields nullopt rather than NotFound: only the store can tell that it is unknown.
  if (st == nullptr || !st->current(ledger_.epoch())) return std::nullopt;
  auto u = st->users.find(token);
  if (u == st->users.end()) return std::nullopt;
  return UserResult(u->second);
}

net::awaitable<Meter::UserResult> Meter::user(std::string token) {
  auto ex = co_await asio::this_coro::executor;
  if (auto hit = userHere(ex, token)) co_return std::move(*hit);
  // Lives in this suspended coroutine's frame, so the pointer in the job stays valid until the
  // caller is resumed. lookUpToken fills it for each job, with an error if need be, which is why
  // it is read below without a test.
  std::optional<UserResult> found;
  Job job;
  job.token = std::move(token);
  job.loop = cacheOf(ex);
  job.found = &found;
  co_await queue(std::move(job));
  co_return std::move(*found);
}

net::awaitable<void> Meter::queue(Job job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        // The handler can only be moved, while std::function wants a copyable target; the shared
        // pointer bridges the two. Calling resume uses the handler up, so it may run once.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        job.ex = asio::get_associated_executor(*h);
        job.resume = [h] { std::move(*h)(); };
        bool start = false;
        {
          std::lock_guard lk(mu_);
          queue_.push_back(std::move(job));
          // Only a caller that finds no drain under way posts one. If three callers queue before
          // the worker starts, the first posts and one turn serves all three.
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
      // The empty test and the clearing of the flag share one lock. Otherwise a job could be
      // queued in between, see draining_ still true, post nothing and wait for the next caller.
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      jobs.swap(queue_);
    }
    // Runs without mu_, so loops can go on queueing while the store is read; their jobs form the
    // next turn.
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
    // Held for the reads only and released before any caller is woken.
    auto turn = ledger_.turn();
    lookUp(turns);
  }
  for (auto& lt : turns) {
    // The callbacks are moved out because the jobs die with drain()'s iteration, possibly before
    // the posted handler runs.
    std::vector<std::function<void()>> resumes;
    resumes.reserve(lt.jobs.size());
    for (Job* j : lt.jobs) resumes.push_back(std::move(j->resume));
    asio::post(lt.ex, [this, st = lt.st, label = lt.label, ep = lt.epoch, entries = std::move(lt.entries),
                       resumes = std::move(resumes)]() mutable {
      if (st != nullptr) {
        // Notes go first so that our own commits move the stamp before adopt() compares it. With
        // stamp 7, a note from 7 to 8 and label 8, the stamp becomes 8 and, in the same epoch, the
        // old entries stay; in the other order adopt() would see 7 against 8 and drop them.
        st->takeNotes();
        st->adopt(label, ep, ledger_.epoch(), entries);
      }
      // Resumed last, so a caller that goes on to pick can find its candidates already cached.
      for (auto& r : resumes) r();
    });
  }
}

// The change counter first, then the rows: rows read after it are at least
// as new, so a loop may keep them for as long as it still reads that value.
// Rows are read once per token for all loops, and the candidates' quota
// rows go into the ledger, so the pick that follows stays on the loop.
void Meter::lookUp(std::vector<LoopTurn>& turns) {
  std::optional<int64_t> label = ledger_.syncLocked();
  uint64_t ep = ledger_.epoch();
  for (auto& lt : turns) {
    lt.label = label;
    lt.epoch = ep;
  }
  // Views into the jobs' tokens, which stay in place for the whole turn. Tokens A, B, A over two
  // loops cost two lookups.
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
  // Result has to start with something; both branches below replace it.
  UserResult user = Error("");
  if (auto u = store_.getUserByToken(token)) {
    user = std::make_shared<const NodeUser>(std::move(*u));
  } else {
    user = u.error();
  }
  std::vector<PickedAccount> accounts;
  bool have = false;
  // If the candidates can't be read, the callers still get their user but nothing is cached, so
  // the following pick goes to the store and reports its own error.
  if (user) {
    if (auto cands = store_.pickCandidates((*user)->id)) {
      ledger_.loadLocked(*cands);
      accounts.reserve(cands->size());
      for (auto& pc : *cands) accounts.push_back({pc.account.xcxOpenid, pc.account.userid});
      have = true;
    }
  }
  for (auto& lt : turns) {
    bool asked = false;
    for (Job* k : lt.jobs) {
      if (k->token != token) continue;
      asked = true;
      k->found->emplace(user);
    }
    // One entry per loop and token, however many callers asked. Without a label there is no
    // counter value to check the entries against, so they are not kept.
    if (asked && lt.st != nullptr && lt.label && have) lt.entries.push_back({token, *user, accounts});
  }
}

// ---- picking ----

std::optional<AccountLease> Meter::leaseOf(int64_t owner, const std::vector<std::string>& tried,
                                           const std::vector<PickedAccount>& candidates, bool reserve) {
  auto d = ledger_.draw(candidates, tried, reserve, random_);
  // Not a refusal: pickHere passes this on and pick() then loads the rows on a worker.
  if (d.unknown) return std::nullopt;
  AccountLease l;
  l.owner = owner;
  l.tried = tried;
  l.tries = static_cast<int>(tried.size());
  if (d.index < 0) {
    // Busy is kept apart from NotFound, and err stays unset for it.
    if (d.busy) {
      l.busy = true;
    } else {
      l.err = errNotFound();
    }
    return l;
  }
  l.account = candidates[d.index];
  // The drawn account joins the tried ones at once, so a later pick skips it: tried {a} and a draw
  // of b give {a, b} and tries 2.
  l.tried.push_back(l.account.xcx);
  l.tries = static_cast<int>(l.tried.size());
  l.reserved = reserve;
  return l;
}

std::optional<AccountLease> Meter::pickHere(const asio::any_io_executor& ex, int64_t owner,
                                            const std::vector<std::string>& tried, bool reserve) {
  LoopCache* st = cacheOf(ex);
  if (st == nullptr || !st->current(ledger_.epoch())) return std::nullopt;
  auto c = st->candidates.find(owner);
  if (c == st->candidates.end()) return std::nullopt;
  return leaseOf(owner, tried, c->second, reserve);
}

net::awaitable<AccountLease> Meter::pick(int64_t owner, std::vector<std::string> tried, bool reserve) {
  auto ex = co_await asio::this_coro::executor;
  if (auto l = pickHere(ex, owner, tried, reserve)) co_return std::move(*l);
  // The lambda may refer to the parameters because this frame outlives the awaited work. pickHere
  // took `tried` by const reference, so it is still whole here.
  co_return co_await net::offload(db_, [&] { return pickNow(owner, std::move(tried), reserve); });
}

// The candidates as they are now, their rows in the ledger.
AccountLease Meter::pickNow(int64_t owner, std::vector<std::string> tried, bool reserve) {
  auto turn = ledger_.turn();
  ledger_.syncLocked();
  auto cands = store_.pickCandidates(owner);
  if (!cands) {
    AccountLease l;
    l.owner = owner;
    // The size is read before the move below empties the vector.
    l.tries = static_cast<int>(tried.size());
    l.tried = std::move(tried);
    l.err = cands.error();
    return l;
  }
  ledger_.loadLocked(*cands);
  std::vector<PickedAccount> accounts;
  accounts.reserve(cands->size());
  for (auto& pc : *cands) accounts.push_back({pc.account.xcxOpenid, pc.account.userid});
  // Loaded under this turn: nothing can have dropped them.
  return *leaseOf(owner, tried, accounts, reserve);
}

net::awaitable<AccountLease> Meter::pickNamed(int64_t owner, std::string xcx, bool reserve) {
  co_return co_await net::offload(db_, [&] {
    AccountLease l;
    l.owner = owner;
    l.account.xcx = xcx;
    l.tried = {xcx};
    l.tries = 1;
    l.named = true;
    auto o = store_.accountOwner(xcx);
    // Another owner's account gives NotFound, while a failed read keeps its own error.
    if (!o || *o != owner) {
      l.err = o ? errNotFound() : o.error();
      return l;
    }
    if (!reserve) return l;
    // The turn ends before reserve(), so the row may be gone again by then; each round reloads it.
    // After three rounds the lease is returned unreserved with quotaErr set and err left empty.
    for (int i = 0; i < 3; ++i) {
      {
        auto turn = ledger_.turn();
        ledger_.syncLocked();
        auto loaded = ledger_.loadLocked(xcx);
        if (!loaded) {
          // The call goes ahead uncounted in advance; the reason is logged.
          l.quotaErr = loaded.error();
          return l;
        }
      }
      QuotaResult q;
      switch (ledger_.reserve(xcx, &q)) {
        case Ledger::Grant::Granted: l.reserved = true; return l;
        case Ledger::Grant::Spent: l.quota = q; return l;
        case Ledger::Grant::Busy:
          l.quota = q;
          l.busy = true;
          return l;
        case Ledger::Grant::Unknown: break;  // dropped by someone else's write meanwhile
      }
    }
    l.quotaErr = Error("额度记账失败：账号额度反复被外部修改");
    return l;
  });
}

// ---- release ----

// What can be settled in memory is, here; true when nothing is left for a
// worker (the store's part: a row to load, a quota to read, a mark).
bool Meter::settleHere(AccountLease& lease, const Outcome& outcome, Released& out) {
  using K = Outcome::Kind;
  using metrics::Search;
  const std::string& xcx = lease.account.xcx;
  if (outcome.kind == K::Answered) {
    metrics::countSearch(Search::Ok);
    // The metric above is counted once, as the worker's path doesn't repeat it. `reserved` is left
    // as it was, since countLoaded needs it if this returns false.
    auto q = ledger_.countReserved(lease.owner, xcx, lease.reserved);
    if (!q) return false;  // the account's row is not loaded: a worker loads it first
    out.quota.emplace(std::move(*q));
    return true;
  }
  // Every outcome but Answered returns the unit, and the flag is cleared so that nothing later
  // treats it as still held.
  if (lease.reserved) ledger_.giveBack(xcx);
  lease.reserved = false;
  if (outcome.kind == K::Failed) {
    metrics::countSearch(Search::UpstreamError);
    ledger_.countUsage(lease.owner, xcx, CallOutcome::Failed);
    // A failure with a reply still needs the quota read on a worker; one without a reply is
    // finished.
    return !outcome.replied;
  }
  if (outcome.kind == K::Unusable) {
    if (lease.named) {
      // A named account is used as it is: reported, not marked.
      metrics::countSearch(Search::TokenUnusable);
      ledger_.countUsage(lease.owner, xcx, CallOutcome::Failed);
    } else {
      // No search metric yet: the call may go on with another account, and releaseUnusable counts
      // it if the tries run out.
      ledger_.countUsage(lease.owner, xcx, CallOutcome::Switched);
    }
    return false;
  }
  if (outcome.kind == K::Exhausted) {
    metrics::countSearch(Search::QuotaExhausted);
    ledger_.countUsage(lease.owner, lease.named ? xcx : std::string(), CallOutcome::Exhausted);
    return true;
  }
  metrics::countSearch(Search::NoAccount);
  return true;
}

// The store's part of a release, in one hop.
Released Meter::settleOnWorker(AccountLease& lease, const Outcome& outcome) {
  Released out;
  const std::string& xcx = lease.account.xcx;
  // Takes up just the cases where settleHere returned false; the last branch serves replied
  // failures and unusable named accounts.
  if (outcome.kind == Outcome::Kind::Answered) {
    out.quota = ledger_.countLoaded(lease.owner, xcx, lease.reserved);
  } else if (outcome.kind == Outcome::Kind::Unusable && !lease.named) {
    out = releaseUnusable(lease, outcome.reason);
  } else {
    out.quota = ledger_.status(xcx);
  }
  return out;
}

net::awaitable<Released> Meter::release(AccountLease lease, Outcome outcome) {
  Released out;
  if (settleHere(lease, outcome, out)) co_return out;
  Released done = co_await net::offload(db_, [&] { return settleOnWorker(lease, outcome); });
  co_return done;
}

Released Meter::releaseUnusable(AccountLease& lease, const std::string& reason) {
  Released out;
  out.marked = store_.markAccountTokenInvalid(lease.account.xcx, reason);
  if (*out.marked) metrics::countAccountMarked();
  // `tries` includes the account that just failed: were the limit 3, the first and second failures
  // would pick again and the third would end the call.
  if (lease.tries < kSearchCandidateLimit) {
    out.next = pickNow(lease.owner, lease.tried, true);
    return out;
  }
  metrics::countSearch(metrics::Search::TokenUnusable);
  ledger_.countUsage(lease.owner, lease.account.xcx, CallOutcome::Failed);
  out.quota = ledger_.status(lease.account.xcx);
  return out;
}

// ---- quota figures ----

Result<QuotaItems> Meter::quotaItemsNow(int64_t owner) { return ledger_.items(owner); }

Result<QuotaSnapshot> Meter::snapshotNow(int64_t owner) {
  auto items = ledger_.items(owner);
  if (!items) return items.error();
  return snapshotOf(std::move(*items), ledger_.policy());
}

net::awaitable<Result<QuotaSnapshot>> Meter::snapshot(int64_t owner) {
  co_return co_await net::offload(db_, [&] { return snapshotNow(owner); });
}

}  // namespace vorn
