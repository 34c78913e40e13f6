// Health, the single-login description, the caller's identity and API
// token, and the administrators' user list.
#include <boost/json/value.hpp>

#include "auth/auth.h"
#include "auth/user_view.h"
#include "base/logging.h"
#include "base/mask.h"
#include "base/timefmt.h"
#include "net/offload.h"
#include "net/reply.h"
#include "node_api/node_api.h"
#include "relay/single_login_owner.h"

namespace vorn {

namespace {

// What a signed-in caller's health adds, read in one turn on a worker.
struct HealthDetail {
  // Also 0 when the count failed; health does not report the difference.
  int64_t accounts = 0;
  std::string schema;
  // None when the snapshot failed, and health then leaves out the used, exhausted and next-reset
  // keys instead of showing zeros.
  std::optional<QuotaSnapshot> quota;
};

}  // namespace

NodeAPI::NodeAPI(Deps d) : d_(std::move(d)) {}

Result<QuotaSnapshot> NodeAPI::snapshot(int64_t owner) {
  return d_.meter.snapshotNow(owner);
}

// Takes a new snapshot on each call, so code that needs the totals and the map to agree should
// take one snapshot and build the map from it.
Result<QuotaItems> NodeAPI::quotaMap(int64_t owner) {
  auto s = snapshot(owner);
  if (!s) return s.error();
  return quotaMapOf(*s);
}

// Answers 200 whether or not the caller is signed in: the basic node keys are written first, and
// the details follow inside the same object once a user is found.
net::awaitable<void> NodeAPI::health(net::Request& r, net::ResponseWriter& w) {
  json::Writer j;
  j.beginObject();
  j.field("ok", true);
  j.field("node_id", d_.cfg.nodeID);
  j.field("version", d_.cfg.version);
  // The steady clock keeps the uptime right when the wall clock is set; the time field below comes
  // from the meter's clock instead.
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - d_.started);
  j.field("uptime_seconds", static_cast<int64_t>(up.count()));
  j.field("time", rfc3339Local(d_.meter.clock().unix()));

  // A failed session lookup only means the caller is shown as anonymous.
  auto cur = co_await d_.auth.currentUser(r);
  // Two tests: the first is false when the lookup failed, the second when it worked but found no
  // user.
  if (cur && cur->has_value()) {
    const NodeUser& u = **cur;
    // Uses the form that does not refuse, so a non-administrator asking for "all" still gets an
    // answer for their own accounts, and the scope key shows which one was used.
    Scope sc = scopeOf(u, r.queryValue("scope"));
    // The store calls block, so they run on the database workers. The references captured here
    // stay valid because the coroutine is suspended, with its locals kept, until the lambda has
    // returned.
    HealthDetail h = co_await net::offload(d_.db, [&] {
      HealthDetail out;
      auto n = d_.store.countAccounts(sc.owner);
      out.accounts = n ? *n : 0;
      out.schema = d_.store.schemaVersion();
      if (auto s = snapshot(sc.owner)) out.quota = std::move(*s);
      return out;
    });
    j.field("logged_in", true);
    j.key("user").value(boost::json::value(userView(u)));
    j.field("scope", sc.word);
    j.field("center_base", d_.cfg.centerBase);
    j.field("service_key_set", !d_.cfg.serviceKey.empty());
    j.field("db_path", resolveDBPath(d_.cfg.dbPath));
    j.field("schema_version", h.schema);
    j.field("account_count", h.accounts);
    // Calling an empty std::function throws, so an unset counter reads as 0.
    j.field("session_cache", d_.sessionCount ? d_.sessionCount() : int64_t{0});
    j.field("quota_limit", d_.meter.limit());
    j.field("quota_window_seconds", static_cast<int64_t>(d_.meter.policy().window.count()));
    if (h.quota) {
      j.field("quota_used_total", h.quota->usedTotal);
      j.field("quota_exhausted", h.quota->exhaustedCount);
      j.field("quota_next_reset", formatReset(h.quota->nextReset));
      j.field("quota_next_reset_unix", resetUnix(h.quota->nextReset));
    }
  }
  j.endObject();
  co_await writeJSON(w, 200, j);
}

net::awaitable<void> NodeAPI::singleLoginInfo(net::Request& r, net::ResponseWriter& w) {
  // An administrator's name helps password guessing: only a signed-in node
  // user is told who owns the accounts. A failed session lookup reads as
  // signed out.
  auto caller = co_await d_.auth.currentUser(r);
  const bool signedIn = caller && caller->has_value();
  struct Info {
    bool hasUsers = false;
    std::optional<NodeUser> owner;
  };
  // Never fails: a failed count reads as no users, a failed lookup as no owner.
  Info info = co_await net::offload(d_.db, [&] {
    Info i;
    auto n = d_.store.countUsers();
    i.hasUsers = n && *n > 0;
    if (auto o = resolveSingleLoginOwner(d_.store, d_.cfg.singleLoginOwner)) i.owner = std::move(*o);
    return i;
  });
  json::Writer j;
  j.beginObject();
  j.field("ok", true);
  j.field("node_id", d_.cfg.nodeID);
  j.field("version", d_.cfg.version);
  j.field("enabled", true);
  j.field("has_users", info.hasUsers);
  j.field("owner_known", info.owner.has_value());
  j.field("signed_in", signedIn);
  // Anyone may learn through owner_known that an owner exists; the name and id need both an owner
  // and a signed-in caller.
  if (info.owner && signedIn) {
    j.field("owner_username", info.owner->username);
    j.field("owner_id", info.owner->id);
  }
  if (!info.hasUsers) j.field("reason", "节点尚未创建任何用户，请先用命令行创建节点用户");
  j.endObject();
  co_await writeJSON(w, 200, j);
}

net::awaitable<void> NodeAPI::me(net::Request& r, net::ResponseWriter& w) {
  // The user was put on the request before the handler ran; the null test keeps a route without
  // the session guard from dereferencing nothing.
  const NodeUser* u = userFromContext(r);
  if (u == nullptr) co_return co_await writeDetail(w, 401, "请先登录节点账号");
  json::Writer j;
  j.beginObject();
  j.field("ok", true);
  j.field("node_id", d_.cfg.nodeID);
  j.field("version", d_.cfg.version);
  j.key("user").value(boost::json::value(userView(*u)));
  j.endObject();
  co_await writeJSON(w, 200, j);
}

net::awaitable<void> NodeAPI::resetToken(net::Request& r, net::ResponseWriter& w) {
  const NodeUser* u = userFromContext(r);
  if (u == nullptr) co_return co_await writeDetail(w, 401, "请先登录节点账号");
  // A browser can send the session along with a request started by another site's page, so the
  // origin is checked before the store changes anything.
  if (!sameOrigin(r)) co_return co_await writeDetail(w, 403, "来源校验失败");
  int64_t id = u->id;
  // Gives back the user with the new token. The answer must be built from it, since u still
  // describes the user as loaded before the reset.
  auto fresh = co_await net::offload(d_.db, [&] { return d_.store.resetUserToken(id); });
  if (!fresh) co_return co_await writeErrorReply(w, fresh.error());
  // The token passes through cliMask, so the log line does not carry it whole.
  logf("[node] 用户 {} 重置了接口凭证 前缀={}", u->username, cliMask(fresh->apiToken));
  json::Writer j;
  j.beginObject();
  j.field("ok", true);
  j.key("user").value(boost::json::value(userView(*fresh)));
  j.endObject();
  co_await writeJSON(w, 200, j);
}

// Works in two steps: one turn on a worker reads users, counts and quota into a Listing, then the
// JSON is written from it without touching the store. A failed user list fails the request; a
// failed count or snapshot just shows as zero.
net::awaitable<void> NodeAPI::listUsers(net::Request&, net::ResponseWriter& w) {
  struct Listing {
    std::vector<NodeUser> users;
    std::vector<int64_t> accounts;
    QuotaSnapshot quota;
  };
  // The return type is spelled out because the lambda returns an error on one path and a Listing
  // on the other, which can't be deduced.
  auto listed = co_await net::offload(d_.db, [&]() -> Result<Listing> {
    auto users = d_.store.listUsers();
    if (!users) return users.error();
    Listing l;
    l.users = std::move(*users);
    for (const auto& u : l.users) {
      auto n = d_.store.countAccounts(u.id);
      // Pushes one entry per user even when the count fails, because accounts[i] is later read as
      // the count of users[i].
      l.accounts.push_back(n ? *n : 0);
    }
    // Not reported: the figures then read as zero.
    if (auto s = snapshot(0)) l.quota = std::move(*s);
    return l;
  });
  if (!listed) co_return co_await writeErrorReply(w, listed.error());

  int64_t total = 0;
  json::Writer j;
  j.beginObject();
  j.field("ok", true);
  j.field("node_id", d_.cfg.nodeID);
  j.key("users").beginArray();
  for (size_t i = 0; i < listed->users.size(); ++i) {
    auto v = userView(listed->users[i]);
    // Set after userView, so the masked token replaces whatever that view put under this key.
    v["api_token"] = maskSecret(listed->users[i].apiToken);
    v["account_count"] = listed->accounts[i];
    // The sum of the listed counts: 3, 0 and 5 give 8. An account whose owner is not in the list
    // is not in it, while the quota totals cover every owner.
    total += listed->accounts[i];
    j.value(boost::json::value(std::move(v)));
  }
  j.endArray();
  j.field("user_count", static_cast<int64_t>(listed->users.size()));
  j.field("accounts_total", total);
  j.field("quota_limit", d_.meter.limit());
  j.field("quota_window_seconds", static_cast<int64_t>(d_.meter.policy().window.count()));
  j.field("quota_used_total", listed->quota.usedTotal);
  j.field("quota_exhausted", listed->quota.exhaustedCount);
  j.field("quota_next_reset", formatReset(listed->quota.nextReset));
  j.endObject();
  co_await writeJSON(w, 200, j);
}

}  // namespace vorn
