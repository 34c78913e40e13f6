// Health, the single-login description, the caller's identity and API
// token, and the administrators' user list.
#include <boost/json/value.hpp>

#include "auth/auth.h"
#include "base/logging.h"
#include "base/mask.h"
#include "base/timefmt.h"
#include "net/offload.h"
#include "net/reply.h"
#include "node_api/node_api.h"
#include "relay/single_login_owner.h"

namespace vorn {

namespace {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What a signed-in caller's health adds, read in one turn on a worker.
struct HealthDetail {
  int64_t accounts = 0;
  std::string schema;
  std::optional<QuotaSnapshot> quota;
};

}  // namespace

NodeAPI::NodeAPI(Deps d) : d_(std::move(d)) {}

Result<QuotaSnapshot> NodeAPI::snapshot(int64_t owner) {
  if (d_.commitCounts) d_.commitCounts();
  return d_.quota.Snapshot(owner);
}

Result<QuotaItems> NodeAPI::quotaMap(int64_t owner) {
  auto s = snapshot(owner);
  if (!s) return s.error();
  return quotaMapOf(*s);
}

net::awaitable<void> NodeAPI::Health(net::Request& r, net::ResponseWriter& w) {
  json::Writer j;
  j.begin_object();
  j.field("ok", true);
  j.field("node_id", d_.cfg.NodeID);
  j.field("version", d_.cfg.Version);
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - d_.started);
  j.field("uptime_seconds", static_cast<int64_t>(up.count()));
  j.field("time", rfc3339_local(nowUnix()));

  // A failed session lookup only means the caller is shown as anonymous.
  auto cur = co_await d_.auth.CurrentUser(r);
  if (cur && cur->has_value()) {
    const NodeUser& u = **cur;
    Scope sc = scopeOf(u, r.query_value("scope"));
    HealthDetail h = co_await net::offload(d_.db, [&] {
      HealthDetail out;
      auto n = d_.store.CountAccounts(sc.owner);
      out.accounts = n ? *n : 0;
      out.schema = d_.store.SchemaVersion();
      if (auto s = snapshot(sc.owner)) out.quota = std::move(*s);
      return out;
    });
    j.field("logged_in", true);
    j.key("user").value(boost::json::value(userView(u)));
    j.field("scope", sc.word);
    j.field("center_base", d_.cfg.CenterBase);
    j.field("service_key_set", !d_.cfg.ServiceKey.empty());
    j.field("db_path", d_.store.Path());
    j.field("schema_version", h.schema);
    j.field("account_count", h.accounts);
    j.field("session_cache", d_.sessionCount ? d_.sessionCount() : int64_t{0});
    j.field("quota_limit", d_.quota.Limit());
    j.field("quota_window_seconds", static_cast<int64_t>(d_.quota.Window().count()));
    if (h.quota) {
      j.field("quota_used_total", h.quota->used_total);
      j.field("quota_exhausted", h.quota->exhausted_count);
      j.field("quota_next_reset", formatReset(h.quota->next_reset));
      j.field("quota_next_reset_unix", resetUnix(h.quota->next_reset));
    }
  }
  j.end_object();
  co_await writeJSON(w, 200, j);
}

net::awaitable<void> NodeAPI::SingleLoginInfo(net::Request&, net::ResponseWriter& w) {
  struct Info {
    bool has_users = false;
    std::optional<NodeUser> owner;
  };
  // Never fails: a failed count reads as no users, a failed lookup as no owner.
  Info info = co_await net::offload(d_.db, [&] {
    Info i;
    auto n = d_.store.CountUsers();
    i.has_users = n && *n > 0;
    if (auto o = ResolveSingleLoginOwner(d_.store, d_.cfg.SingleLoginOwner)) i.owner = std::move(*o);
    return i;
  });
  json::Writer j;
  j.begin_object();
  j.field("ok", true);
  j.field("node_id", d_.cfg.NodeID);
  j.field("version", d_.cfg.Version);
  j.field("enabled", true);
  j.field("has_users", info.has_users);
  j.field("owner_known", info.owner.has_value());
  if (info.owner) {
    j.field("owner_username", info.owner->username);
    j.field("owner_id", info.owner->id);
  }
  if (!info.has_users) j.field("reason", "节点尚未创建任何用户，请先用命令行创建节点用户");
  j.end_object();
  co_await writeJSON(w, 200, j);
}

net::awaitable<void> NodeAPI::Me(net::Request& r, net::ResponseWriter& w) {
  const NodeUser* u = userFromContext(r);
  if (u == nullptr) co_return co_await writeDetail(w, 401, "请先登录节点账号");
  json::Writer j;
  j.begin_object();
  j.field("ok", true);
  j.field("node_id", d_.cfg.NodeID);
  j.field("version", d_.cfg.Version);
  j.key("user").value(boost::json::value(userView(*u)));
  j.end_object();
  co_await writeJSON(w, 200, j);
}

net::awaitable<void> NodeAPI::ResetToken(net::Request& r, net::ResponseWriter& w) {
  const NodeUser* u = userFromContext(r);
  if (u == nullptr) co_return co_await writeDetail(w, 401, "请先登录节点账号");
  if (!sameOrigin(r)) co_return co_await writeDetail(w, 403, "来源校验失败");
  int64_t id = u->id;
  auto fresh = co_await net::offload(d_.db, [&] { return d_.store.ResetUserToken(id); });
  if (!fresh) co_return co_await writeStoreError(w, fresh.error());
  logf("[node] 用户 {} 重置了接口凭证 前缀={}", u->username, cliMask(fresh->api_token));
  json::Writer j;
  j.begin_object();
  j.field("ok", true);
  j.key("user").value(boost::json::value(userView(*fresh)));
  j.end_object();
  co_await writeJSON(w, 200, j);
}

net::awaitable<void> NodeAPI::ListUsers(net::Request&, net::ResponseWriter& w) {
  struct Listing {
    std::vector<NodeUser> users;
    std::vector<int64_t> accounts;
    QuotaSnapshot quota;
  };
  auto listed = co_await net::offload(d_.db, [&]() -> Result<Listing> {
    auto users = d_.store.ListUsers();
    if (!users) return users.error();
    Listing l;
    l.users = std::move(*users);
    for (const auto& u : l.users) {
      auto n = d_.store.CountAccounts(u.id);
      l.accounts.push_back(n ? *n : 0);
    }
    // Not reported: the figures then read as zero.
    if (auto s = snapshot(0)) l.quota = std::move(*s);
    return l;
  });
  if (!listed) co_return co_await writeStoreError(w, listed.error());

  int64_t total = 0;
  json::Writer j;
  j.begin_object();
  j.field("ok", true);
  j.field("node_id", d_.cfg.NodeID);
  j.key("users").begin_array();
  for (size_t i = 0; i < listed->users.size(); ++i) {
    auto v = userView(listed->users[i]);
    v["api_token"] = maskSecret(listed->users[i].api_token);
    v["account_count"] = listed->accounts[i];
    total += listed->accounts[i];
    j.value(boost::json::value(std::move(v)));
  }
  j.end_array();
  j.field("user_count", static_cast<int64_t>(listed->users.size()));
  j.field("accounts_total", total);
  j.field("quota_limit", d_.quota.Limit());
  j.field("quota_window_seconds", static_cast<int64_t>(d_.quota.Window().count()));
  j.field("quota_used_total", listed->quota.used_total);
  j.field("quota_exhausted", listed->quota.exhausted_count);
  j.field("quota_next_reset", formatReset(listed->quota.next_reset));
  j.end_object();
  co_await writeJSON(w, 200, j);
}

}  // namespace vorn
