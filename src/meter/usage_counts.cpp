/*
 * Tallies call outcomes in memory per owner, account and local hour. Rows can be taken out as a
 * batch and merged back later, and nothing here locks, so callers must serialize access.
 */
#include "meter/usage_counts.h"

namespace vorn {

int64_t UsageCounts::hourOf(int64_t now) {
  // Local clock hours are an hour long, so the last one found serves until
  // it ends; the zone lookup behind a fresh one costs more than the count.
  if (hourStart_ == 0 || now < hourStart_ || now >= hourStart_ + 3600) hourStart_ = usageHourOf(now);
  return hourStart_;
}

// Creates a zeroed row on first use, so add() and putBack() can increment without checking.
UsageCount& UsageCounts::at(int64_t owner, const std::string& xcx, int64_t hour) {
  auto it = counts_.find(Key{owner, xcx, hour});
  if (it == counts_.end()) {
    UsageCount u;
    u.ownerId = owner;
    u.xcx = xcx;
    u.hour = hour;
    it = counts_.emplace(Key{owner, xcx, hour}, std::move(u)).first;
  }
  return it->second;
}

void UsageCounts::add(int64_t owner, const std::string& xcx, int64_t now, CallOutcome outcome) {
  auto& u = at(owner, xcx, hourOf(now));
  switch (outcome) {
    case CallOutcome::Answered: ++u.ok; break;
    case CallOutcome::Failed: ++u.failed; break;
    case CallOutcome::Exhausted: ++u.exhausted; break;
    case CallOutcome::Switched: ++u.switched; break;
  }
}

// Empties the tally; the caller then holds the only copy of these counts.
std::vector<UsageCount> UsageCounts::take() {
  std::vector<UsageCount> out;
  out.reserve(counts_.size());
  for (auto& [k, u] : counts_) out.push_back(std::move(u));
  counts_.clear();
  return out;
}

// Adds instead of assigning, because new calls may have been counted since take(): 3 put back onto
// 2 gives 5. The row's own hour is kept.
void UsageCounts::putBack(const std::vector<UsageCount>& counts) {
  for (const auto& u : counts) {
    auto& into = at(u.ownerId, u.xcx, u.hour);
    into.ok += u.ok;
    into.failed += u.failed;
    into.exhausted += u.exhausted;
    into.switched += u.switched;
  }
}

std::vector<UsageCount> UsageCounts::copy() const {
  std::vector<UsageCount> out;
  out.reserve(counts_.size());
  for (const auto& [k, u] : counts_) out.push_back(u);
  return out;
}

}  // namespace vorn
