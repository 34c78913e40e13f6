// How the management API shows quota: one account's result or line, and the
// summary of a list of accounts.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <vector>

#include "base/json.h"
#include "store/quota.h"
#include "store/records.h"

namespace vorn {

// key, limit, used, remaining, exhausted.
void toJson(json::Writer& w, const QuotaResult& r);

// key, used, limit, remaining, exhausted; windowStart, resetAt and
// resetUnix only when set.
void toJson(json::Writer& w, const QuotaItem& q);

// accounts, enabled, usedTotal, remaining_total, exhausted, nextReset,
// next_reset_unix.
boost::json::object quotaSummary(const std::vector<Account>& accounts, const QuotaItems& items, int64_t limit);

}  // namespace vorn
