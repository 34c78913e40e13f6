#include "node_api/account_view.h"

#include "base/text.h"
#include "net/http.h"

namespace vorn {

std::optional<Scope> scopeParam(const NodeUser& caller, std::string_view scope_value) {
  if (!net::iequals(text::trim(scope_value), "all")) return Scope{caller.id, "self"};
  if (!caller.isAdmin()) return std::nullopt;
  return Scope{0, "all"};
}

Scope scopeOf(const NodeUser& caller, std::string_view scope_value) {
  auto s = scopeParam(caller, scope_value);
  return s ? *s : Scope{caller.id, "self"};
}

void writeAccountView(json::Writer& w, const Account& a, const QuotaItems& items, int64_t limit) {
  QuotaItem q = quotaItemOf(items, a.xcxOpenid, limit);
  w.beginObject();
  accountFields(w, a.masked());
  w.field("ranklist_limit", limit);
  w.field("ranklist_used", q.used);
  w.field("ranklist_remaining", q.remaining);
  w.field("ranklist_exhausted", q.exhausted);
  w.field("ranklist_reset_at", q.resetAt);
  w.field("ranklist_reset_unix", q.resetUnix);
  w.endObject();
}

QuotaItems quotaMapOf(const QuotaSnapshot& snap) {
  QuotaItems m;
  for (const auto& it : snap.items) m.emplace(it.key, it);
  return m;
}

}  // namespace vorn
