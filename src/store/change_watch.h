// How a reader that keeps rows in memory learns that someone wrote them: the
// store's change counter (meta's data_changes, bumped by triggers on every
// row written to node_users, accounts and ranklist_quota by any connection of
// any process), and a per-thread watch that tells without a lock or a
// system call whether anyone has committed at all since it last looked.
//
// SQLite's own data_version (PRAGMA or SQLITE_FCNTL_DATA_VERSION) would do
// for "has anyone committed", but it is read in a read transaction: two
// fcntl calls and a few microseconds per look, on every metered call. The
// watch compares the wal-index header instead, and reads the counter only
// when the header moved.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace vorn {

class Store;

namespace sqlite {
class Connection;
}

// meta's key of the change counter.
inline constexpr std::string_view kChangeCountKey = "data_changes";

// The counter as this connection sees it (one indexed read).
Result<int64_t> readChangeCount(sqlite::Connection& c);

// The counter read on one of the store's pooled connections. Blocking: on a
// database worker.
Result<int64_t> changeCounter(Store& store);

// One event loop's look at the database: its own connection, which never
// waits on a lock and leaves no transaction open, so using it on an I/O
// thread blocks nothing and nobody.
class ChangeWatch {
 public:
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Nobody committed since the last mark(): no SQLite call at all.
  bool unchangedSinceMark() const;
  // Remembers the commit state as of now; call it just before reading the
  // counter that the caller's rows are stamped with.
  void mark();
  // Forgets the mark: the next unchangedSinceMark() is false.
  void clearMark() { marked_.reset(); }
  // The counter now; none when the database is busy or unreadable, which a
  // caller reads as "maybe changed".
  std::optional<int64_t> counter();

 private:
  friend std::unique_ptr<ChangeWatch> watchChanges(Store& store);
  using Header = std::array<uint32_t, 12>;
  ChangeWatch(std::unique_ptr<sqlite::Connection> c, const void* walIndex);
  Header header() const;

  std::unique_ptr<sqlite::Connection> conn_;
  const void* walIndex_;  // null: no header to compare, read the counter every time
  std::optional<Header> marked_;
};

// A watch for the calling thread; null when the store has no database file
// or the connection could not be opened (the caller then asks a worker).
std::unique_ptr<ChangeWatch> watchChanges(Store& store);

}  // namespace vorn
