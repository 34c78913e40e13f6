#include "store/internal/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <time.h>

namespace vorn::sqlite {

namespace {

// Between looks at the work deadline. A step can be long (a LIKE over a
// long text is one step, and a row of a scan takes three or four), so they
// come often; a look reads the coarse clock, a few nanoseconds.
constexpr int kProgressOps = 8;

int64_t coarseNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr const char* kDamagedFile = "数据库文件已损坏或不是 SQLite 数据库（文件未改动，请检查路径或从备份恢复）: ";

Error errorOf(sqlite3* db, int rc) {
  // The connection's message is more precise than the generic code text
  // ("UNIQUE constraint failed: accounts.openid"), but only while it
  // describes this code.
  const char* msg = nullptr;
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) msg = sqlite3_errmsg(db);
  if (msg == nullptr || *msg == '\0') msg = sqlite3_errstr(rc);
  // SQLite's own words say what broke, not what the operator can do; the
  // node never rewrites such a file, so a backup is the way back.
  int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return Error(std::string(kDamagedFile) + msg);
  return Error(msg);
}

}  // namespace

// ---- Stmt ----

Stmt::~Stmt() {
  if (s_ == nullptr) return;
  if (inUse_ == nullptr) {
    sqlite3_finalize(s_);
    return;
  }
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  *inUse_ = false;
}

Stmt& Stmt::bind(int idx, int64_t v) {
  int rc = sqlite3_bind_int64(s_, idx, v);
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int idx, std::string_view v) {
  int rc = sqlite3_bind_text64(s_, idx, v.data() != nullptr ? v.data() : "", v.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
  return *this;
}

Stmt& Stmt::bindNull(int idx) {
  int rc = sqlite3_bind_null(s_, idx);
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
  return *this;
}

Result<bool> Stmt::step() {
  if (bindRc_ != SQLITE_OK) return c_->checkError(bindRc_);
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = c_->checkError(rc);
  sqlite3_reset(s_);
  return e;
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

int64_t Stmt::int64(int col) const { return sqlite3_column_int64(s_, col); }

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::open(
    const std::string& path, std::optional<std::chrono::steady_clock::time_point> deadline) {
  sqlite3* db = nullptr;
  // No URI parsing: the path is a plain file name whatever it contains.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = errorOf(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> c(new Connection(db));
  c->setDeadline(deadline);
  sqlite3_busy_handler(db, &Connection::onBusy, c.get());
  sqlite3_progress_handler(db, kProgressOps, &Connection::onProgress, c.get());
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL"}) {
    if (auto st = c->exec(pragma); !st) return st.error();
  }
  return c;
}

Connection::~Connection() {
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.s);
  sqlite3_close_v2(db_);
}

// The busy timeout, with an optional earlier deadline. Sleeps grow from 1 ms
// to 50 ms so short waits stay short.
int Connection::onBusy(void* self, int count) {
  auto* c = static_cast<Connection*>(self);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) c->busySince_ = now;
  auto limit = c->busySince_ + kBusyTimeout;
  if (c->deadline_ && *c->deadline_ < limit) limit = *c->deadline_;
  if (now >= limit) return 0;
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50};
  constexpr int kN = sizeof kDelaysMs / sizeof kDelaysMs[0];
  auto delay = std::chrono::milliseconds(kDelaysMs[std::min(count, kN - 1)]);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(delay, limit - now));
  return 1;
}

// Called every kProgressOps virtual-machine steps: cheap enough to leave on.
int Connection::onProgress(void* self) {
  auto* c = static_cast<Connection*>(self);
  if (c->workDeadlineNs_ == 0 || coarseNowNs() < c->workDeadlineNs_) return 0;
  c->interrupted_ = true;
  return 1;
}

void Connection::boundWork(std::optional<std::chrono::milliseconds> bound) {
  workDeadlineNs_ = bound ? coarseNowNs() + std::chrono::nanoseconds(*bound).count() : 0;
  interrupted_ = false;
}

Error Connection::checkError(int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT && interrupted_) return Error(kWorkTimedOut);
  return errorOf(db_, rc);
}

Result<Stmt> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    return Stmt(it->second.s, this, &it->second.inUse);
  }
  bool cache = it == cache_.end();
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cache ? SQLITE_PREPARE_PERSISTENT : 0,
                              &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return checkError(rc);
  }
  if (s == nullptr) return Error("空 SQL 语句");
  if (!cache) return Stmt(s, this, nullptr);
  auto& e = cache_.emplace(std::string(sql), Cached{s, true}).first->second;
  return Stmt(s, this, &e.inUse);
}

Status Connection::exec(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return checkError(rc);
  }
  do {
    rc = sqlite3_step(s);
  } while (rc == SQLITE_ROW);
  Status st;
  if (rc != SQLITE_DONE) st = checkError(rc);
  sqlite3_finalize(s);
  return st;
}

void Connection::failWhenBusy() { sqlite3_busy_handler(db_, nullptr, nullptr); }

// ---- CommitWatch ----

namespace {
// The wal-index is mapped in regions of this size; its header opens the first.
constexpr int kWalIndexRegion = 32768;
constexpr uint32_t kWalIndexVersion = 3007000;
}  // namespace

// The connection's own mapping of the wal-index, asked of its VFS. Opening
// the "-shm" file here instead would be wrong: closing any descriptor of a
// file drops every POSIX lock the process holds on it, SQLite's included.
const void* CommitWatch::mapWalIndex(const Connection& c) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(c.db_, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || f == nullptr ||
      f->pMethods == nullptr || f->pMethods->iVersion < 2 || f->pMethods->xShmMap == nullptr)
    return nullptr;
  volatile void* region = nullptr;
  if (f->pMethods->xShmMap(f, 0, kWalIndexRegion, 0, &region) != SQLITE_OK || region == nullptr) return nullptr;
  const auto* p = static_cast<const uint32_t*>(const_cast<const void*>(region));
  uint32_t version = __atomic_load_n(p, __ATOMIC_RELAXED);
  uint8_t is_init = 0;  // the byte after iChange
  std::memcpy(&is_init, reinterpret_cast<const char*>(p) + 12, 1);
  if (version != kWalIndexVersion || is_init != 1) return nullptr;
  return p;
}

int64_t Connection::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& c, bool immediate) {
  std::unique_lock<std::mutex> writes;
  if (immediate) writes = c.lockWrites();
  auto s = c.prepare(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!s) return s.error();
  if (auto st = s->run(); !st) return st.error();
  return Transaction(&c, std::move(writes));
}

Status Transaction::commit() {
  auto s = c_->prepare("COMMIT");
  if (!s) return s.error();
  if (auto st = s->run(); !st) return st;  // still open: the destructor rolls back
  c_ = nullptr;
  if (writes_.owns_lock()) writes_.unlock();
  return {};
}

Transaction::~Transaction() {
  if (c_ == nullptr) return;
  // Nothing useful can be done when the rollback itself fails; SQLite
  // rolls back on its own when the connection closes.
  c_->boundWork(std::nullopt);  // a rollback always runs to its end
  if (auto s = c_->prepare("ROLLBACK"); s) (void)s->run();
}

// ---- Pool ----

Result<Pool::Lease> Pool::acquire(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !idle_.empty() || open_ < max_; });
  if (closed_) return Error("数据库已关闭");
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    c->setDeadline(deadline);
    return Lease(this, std::move(c));
  }
  ++open_;
  lk.unlock();
  auto c = Connection::open(path_, deadline);
  if (!c) {
    lk.lock();
    --open_;
    cv_.notify_one();
    return c.error();
  }
  (*c)->setWriterLock(&writer_);
  return Lease(this, std::move(*c));
}

Result<Pool::Lease> Pool::acquireBounded(std::chrono::milliseconds bound) {
  auto lease = acquire();
  if (lease) (*lease)->boundWork(bound);
  return lease;
}

void Pool::release(std::unique_ptr<Connection> c) {
  c->setDeadline(std::nullopt);
  c->boundWork(std::nullopt);
  std::unique_lock lk(mu_);
  if (closed_) {
    --open_;
    lk.unlock();
    c.reset();
    return;
  }
  idle_.push_back(std::move(c));
  lk.unlock();
  cv_.notify_one();
}

void Pool::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  cv_.notify_all();
}

}  // namespace vorn::sqlite
