#include "meter/loop_cache.h"

namespace vorn {

void LoopCache::note(const CountNote& n) {
  std::lock_guard lk(notesMu_);
  notes_.push_back(n);
}

bool LoopCache::current(uint64_t ledgerEpoch) {
  if (epoch_ != ledgerEpoch) {
    drop();
    stamp_.reset();
    return false;
  }
  if (watch->unchangedSinceMark()) return true;
  watch->mark();
  auto c = watch->counter();
  if (c && stamp_ != c) takeNotes();
  // Otherwise the entries stay: the note of a commit made just now may
  // still be on its way, and the turn's own entries replace them.
  if (c && stamp_ == c) return true;
  watch->clearMark();
  return false;
}

void LoopCache::takeNotes() {
  std::vector<CountNote> got;
  {
    std::lock_guard lk(notesMu_);
    got.swap(notes_);
  }
  for (const auto& n : got) {
    if (stamp_ && *stamp_ >= n.after) continue;  // the entries were read after this commit
    if (stamp_ != n.before) {
      drop();
      stamp_.reset();
      continue;
    }
    stamp_ = n.after;
    watch->clearMark();
  }
}

void LoopCache::adopt(const std::optional<int64_t>& label, uint64_t ep, uint64_t currentEpoch,
                      std::vector<Entry>& entries) {
  if (!label || ep != currentEpoch || (stamp_ && *stamp_ > *label)) return;
  if (stamp_ != label || epoch_ != ep) {
    drop();
    stamp_ = label;
    epoch_ = ep;
  }
  watch->clearMark();
  for (auto& e : entries) {
    int64_t id = e.user->id;
    users.insert_or_assign(std::move(e.token), std::move(e.user));
    candidates.insert_or_assign(id, std::move(e.candidates));
  }
}

void LoopCache::drop() {
  users.clear();
  candidates.clear();
  watch->clearMark();
}

}  // namespace vorn
