#include "store/change_watch.h"

#include "base/logging.h"
#include "store/ledger.h"
#include "store/internal/sqlite_store.h"

namespace vorn {

Result<int64_t> readChangeCount(sqlite::Connection& c) {
  static const std::string sql =
      "SELECT CAST(value AS INTEGER) FROM meta WHERE key = '" + std::string(kChangeCountKey) + "'";
  auto s = c.prepare(sql);
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  if (!*row) return Error("meta 缺少变更计数");
  return s->int64(0);
}

Result<int64_t> changeCounter(Store& store) {
  if (!store.db_) return Error("没有变更计数");
  return store.db_->changeCount();
}

Result<CommittedCounts> commitQuotaCounts(Store& store, const std::vector<QuotaCount>& counts,
                                          std::span<const UsageCount> usage) {
  if (store.db_) return store.db_->commitQuotaCounts(counts, usage);
  // A store over other repositories: one call at a time, no counter.
  CommittedCounts out;
  for (const auto& c : counts) {
    Result<QuotaResult> r = Error("没有额度记录");
    for (int64_t i = 0; i < c.n; ++i) r = store.takeQuota(c.key);
    out.results.push_back(std::move(r));
  }
  return out;
}

ChangeWatch::ChangeWatch(std::unique_ptr<sqlite::Connection> c, const void* walIndex)
    : conn_(std::move(c)), walIndex_(walIndex) {}

ChangeWatch::~ChangeWatch() = default;

ChangeWatch::Header ChangeWatch::header() const {
  Header h{};
  if (walIndex_ == nullptr) return h;
  const auto* p = static_cast<const uint32_t*>(walIndex_);
  for (size_t i = 0; i < h.size(); ++i) h[i] = __atomic_load_n(p + i, __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_acquire);
  return h;
}

bool ChangeWatch::unchangedSinceMark() const { return walIndex_ != nullptr && marked_ && *marked_ == header(); }

void ChangeWatch::mark() {
  if (walIndex_ != nullptr) marked_ = header();
}

// The one SQLite call made on an I/O thread. It does not wait on locks: the
// connection has no busy handler, so a lock it cannot get fails at once
// (read as "maybe changed"); and it leaves no transaction open.
std::optional<int64_t> ChangeWatch::counter() {
  auto v = readChangeCount(*conn_);
  if (!v) return std::nullopt;
  return *v;
}

std::unique_ptr<ChangeWatch> watchChanges(Store& store) {
  if (!store.db_) return nullptr;
  // Opened with the usual lock waits (its settings may need a lock), then
  // switched to failing at once.
  auto c = sqlite::Connection::open(store.db_->path());
  if (!c) {
    logf("[search] 打开选号缓存的数据库连接失败（该线程改走数据库查询）: {}", c.error().text());
    return nullptr;
  }
  (*c)->failWhenBusy();
  const void* wal = sqlite::CommitWatch::mapWalIndex(**c);
  return std::unique_ptr<ChangeWatch>(new ChangeWatch(std::move(*c), wal));
}

}  // namespace vorn
