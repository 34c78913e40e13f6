// A thin RAII layer over the SQLite C API: connections with the node's
// settings, cached prepared statements with typed binds and reads,
// transactions that roll back unless committed, and a bounded pool.
// Every SQLite return code is turned into an Error in one place (check()).
#pragma once
#ifndef VORN_STORE_INTERNAL
#error "store internal header"
#endif

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vorn::sqlite {

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};
// The longest a request's database work may run (lock waits aside): a
// statement still running then is interrupted and fails with
// kWorkTimedOut, so no caller holds a connection and its worker for long.
inline constexpr std::chrono::milliseconds kWorkBound{1000};
inline constexpr const char* kWorkTimedOut = "数据库操作超时，已中止";

class Connection;

// A statement borrowed from its connection's cache. Leaving scope resets it
// and clears its bindings, so the next user starts clean.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : s_(o.s_), c_(o.c_), inUse_(o.inUse_), bindRc_(o.bindRc_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Parameters are 1-based, as in SQLite. Texts are copied.
  Stmt& bind(int idx, int64_t v);
  Stmt& bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
  Stmt& bind(int idx, bool v) { return bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& bind(int idx, std::string_view v);
  Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Stmt& bindNull(int idx);
  // Binds the arguments to parameters 1..n.
  template <class... A>
  Stmt& bindAll(const A&... a) {
    int i = 0;
    (bind(++i, a), ...);
    return *this;
  }

  // true: a row is ready; false: the statement is done. A bind that failed
  // earlier is reported here.
  Result<bool> step();
  // Steps to the end, ignoring rows (for writes).
  Status run();

  int64_t int64(int col) const;
  std::string text(int col) const;
  bool isNull(int col) const;

 private:
  friend class Connection;
  // inUse: the cache entry's flag; null for a one-off statement that is
  // finalized on scope exit.
  Stmt(sqlite3_stmt* s, Connection* c, bool* inUse) : s_(s), c_(c), inUse_(inUse) {}
  sqlite3_stmt* s_;
  Connection* c_;
  bool* inUse_;
  int bindRc_ = 0;  // first failing bind code, reported by step()
};

class Connection {
 public:
  // Opens (creating when missing) and applies the connection settings:
  // busy timeout, WAL, foreign keys, synchronous NORMAL.
  // A deadline, when given, also bounds the lock waits of the settings.
  static Result<std::unique_ptr<Connection>> open(
      const std::string& path, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepared once per SQL text and kept for the connection's life. While
  // that statement is in use, the same text gets a one-off statement.
  Result<Stmt> prepare(std::string_view sql);
  // One statement without parameters, not cached (schema, pragmas).
  Status exec(std::string_view sql);

  int64_t lastInsertRowid() const;
  int64_t changes() const;

  // Lock waits fail at once with SQLITE_BUSY instead of sleeping: for a
  // connection used on a thread that must never block.
  void failWhenBusy();

  // Lock waits end at this moment even before the busy timeout runs out.
  void setDeadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }
  // Statements still running `bound` from now are interrupted; none: no bound.
  void boundWork(std::optional<std::chrono::milliseconds> bound);

  // The error for a SQLite return code, with the connection's message.
  Error checkError(int rc) const;

  // Writers of one process take turns on this lock instead of sleeping in
  // the busy handler against each other; other processes still meet the
  // busy timeout. Empty for a connection outside a pool.
  std::unique_lock<std::mutex> lockWrites() const {
    return writer_ ? std::unique_lock<std::mutex>(*writer_) : std::unique_lock<std::mutex>();
  }
  void setWriterLock(std::mutex* m) { writer_ = m; }

 private:
  friend struct CommitWatch;
  explicit Connection(sqlite3* db) : db_(db) {}
  static int onBusy(void* self, int count);
  static int onProgress(void* self);

  sqlite3* db_;
  struct Cached {
    sqlite3_stmt* s;
    bool inUse;
  };
  // Node-based: entries stay put. Found by the statement's text without
  // copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  int64_t workDeadlineNs_ = 0;  // on the coarse monotonic clock; 0: none
  bool interrupted_ = false;  // the last interrupt was the work deadline's
  std::chrono::steady_clock::time_point busySince_{};
  std::mutex* writer_ = nullptr;
};

// A transaction on one connection; rolled back on scope exit unless
// commit() succeeded.
class Transaction {
 public:
  // immediate takes the write lock at once, so a read-then-write cannot fail
  // on a snapshot that another writer has moved past; lock waits go through
  // the busy handler.
  static Result<Transaction> begin(Connection& c, bool immediate);
  Transaction(Transaction&& o) noexcept : c_(o.c_), writes_(std::move(o.writes_)) { o.c_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  Transaction(Connection* c, std::unique_lock<std::mutex> writes) : c_(c), writes_(std::move(writes)) {}
  Connection* c_;
  std::unique_lock<std::mutex> writes_;  // held by write transactions until they end
};

// The connection's own mapping of its database's wal-index (the "-shm"
// file every connection of every process shares), whose header is
// rewritten on each commit and each WAL reset: comparing it whole tells,
// without a system call, whether anyone committed. Null when the wal-index
// is not mapped or does not look initialised. Valid while the connection
// is open.
struct CommitWatch {
  static const void* mapWalIndex(const Connection& c);
};

// At most `max` connections; a caller waits for a free one.
class Pool {
 public:
  Pool(std::string path, size_t max) : path_(std::move(path)), max_(max) {}
  ~Pool() { close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease(Pool* p, std::unique_ptr<Connection> c) : p_(p), c_(std::move(c)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (c_) p_->release(std::move(c_));
    }
    Connection& operator*() const { return *c_; }
    Connection* operator->() const { return c_.get(); }

   private:
    Pool* p_;
    std::unique_ptr<Connection> c_;
  };

  // A new connection opened for this call honours the deadline while it
  // applies its settings; the lease keeps the deadline until released.
  Result<Lease> acquire(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // A lease whose statements are interrupted once `bound` has passed.
  Result<Lease> acquireBounded(std::chrono::milliseconds bound);
  // Closes the idle connections now and the leased ones when they return.
  void close();
  const std::string& path() const { return path_; }

 private:
  void release(std::unique_ptr<Connection> c);

  const std::string path_;
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // idle + leased + being opened
  bool closed_ = false;
  std::mutex writer_;  // see Connection::lockWrites
};

}  // namespace vorn::sqlite
