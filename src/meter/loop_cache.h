// One event loop's copy of the users and candidate accounts the meter looks
// up on every metered call, so a call is served without leaving its loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "meter/lease.h"
#include "meter/ledger.h"
#include "store/change_watch.h"
#include "store/records.h"

namespace vorn {

// Exact, not approximate: before each lookup the loop checks whether the
// store's change counter moved (every write to the users, accounts and quota
// tables bumps it, whoever makes it), and entries are used only while it
// equals the loop's stamp and the ledger's epoch is the entries' one.
//
// Our own commits of counts must not empty the cache: each leaves a note
// with the counter just before and after it, which moves a loop stamped
// "before" to "after"; any other change drops the loop's entries.
struct LoopCache {
  struct Entry {
    std::string token;
    std::shared_ptr<const NodeUser> user;
    std::vector<PickedAccount> candidates;
  };

  const void* context = nullptr;
  boost::asio::any_io_executor ex;
  // The loop's own look at the database; its mark is taken just before the
  // counter that matched the stamp: while nobody commits, that still holds.
  std::unique_ptr<ChangeWatch> watch;

  // Left by commits on a worker, taken by the loop.
  void note(const CountNote& n);

  // The rest is touched on the loop's thread only.
  // The entries may be used now (no store call while nobody committed).
  bool current(uint64_t ledgerEpoch);
  // Entries read after the counter was `label`, in ledger epoch `ep`.
  void adopt(const std::optional<int64_t>& label, uint64_t ep, uint64_t currentEpoch, std::vector<Entry>& entries);
  void takeNotes();
  void drop();

  std::unordered_map<std::string, std::shared_ptr<const NodeUser>> users;  // by API token
  std::unordered_map<int64_t, std::vector<PickedAccount>> candidates;      // by user id, in id order

 private:
  std::mutex notesMu_;
  std::vector<CountNote> notes_;
  std::optional<int64_t> stamp_;  // change counter of the entries
  uint64_t epoch_ = 0;            // the ledger's epoch of the entries
};

}  // namespace vorn
