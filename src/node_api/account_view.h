// How the management API sees a request's scope and shows an account.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "store/quota.h"
#include "store/records.h"

namespace vorn {

// The owner filter of a request (0: every owner) and the word echoed back
// under "scope".
struct Scope {
  int64_t owner = 0;
  std::string_view word = "self";
};

// The scope asked for by the query value of "scope": "all" (trimmed, any
// case) for an administrator reaches every owner; none when a
// non-administrator asks for it (the endpoint refuses).
std::optional<Scope> scopeParam(const NodeUser& caller, std::string_view scope_value);
// The same without refusing: a non-administrator asking for "all" gets
// their own scope.
Scope scopeOf(const NodeUser& caller, std::string_view scope_value);

// The 24 keys of an account in field order, all present.
void toJson(json::Writer& w, const Account& a);
// The same keys inside an object the caller opened, so views can add theirs.
void accountFields(json::Writer& w, const Account& a);

// Writes one account as the API shows it: the masked account's keys, then
// ranklist_limit, ranklist_used, ranklist_remaining, ranklist_exhausted,
// ranklist_reset_at and ranklist_reset_unix from its item in the map
// (untouched when absent). Credentials never leave whole.
void writeAccountView(json::Writer& w, const Account& a, const QuotaItems& items, int64_t limit);

// The snapshot's items by device number.
QuotaItems quotaMapOf(const QuotaSnapshot& snap);

}  // namespace vorn
