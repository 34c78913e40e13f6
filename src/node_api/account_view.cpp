#include "node_api/account_view.h"

#include "base/text.h"
#include "net/http.h"

namespace vorn {

std::optional<Scope> scopeParam(const NodeUser& caller, std::string_view scope_value) {
  if (!net::iequals(text::trim(scope_value), "all")) return Scope{caller.id, "self"};
  if (!caller.IsAdmin()) return std::nullopt;
  return Scope{0, "all"};
}

Scope scopeOf(const NodeUser& caller, std::string_view scope_value) {
  auto s = scopeParam(caller, scope_value);
  return s ? *s : Scope{caller.id, "self"};
}

void writeAccountView(json::Writer& w, const Account& a, const QuotaItems& items, int64_t limit) {
  QuotaItem q = quotaItemOf(items, a.xcx_openid, limit);
  w.begin_object();
  account_fields(w, a.Masked());
  w.field("ranklist_limit", limit);
  w.field("ranklist_used", q.used);
  w.field("ranklist_remaining", q.remaining);
  w.field("ranklist_exhausted", q.exhausted);
  w.field("ranklist_reset_at", q.reset_at);
  w.field("ranklist_reset_unix", q.reset_unix);
  w.end_object();
}

QuotaItems quotaMapOf(const QuotaSnapshot& snap) {
  QuotaItems m;
  for (const auto& it : snap.items) m.emplace(it.key, it);
  return m;
}

}  // namespace vorn
