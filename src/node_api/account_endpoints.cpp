// Listing, reading, changing and deleting accounts, and the quota list.
#include "base/mask.h"
#include "auth/auth.h"
#include "base/logging.h"
#include "base/text.h"
#include "net/offload.h"
#include "net/reply.h"
#include "node_api/node_api.h"
#include "node_api/quota_view.h"
#include "node_api/internal/request_bodies.h"

namespace vorn {

namespace {

// These texts reach the client when callerOf refuses the scope, which happens when someone other
// than an administrator asks for all.
constexpr std::string_view kViewAllRefused = "只有管理员可以查看全部账号";
constexpr std::string_view kChangeAllRefused = "只有管理员可以操作全部账号";
constexpr std::string_view kQuotaAllRefused = "只有管理员可以查看全部额度";

// An account with the quota map of its request, as one reply key.
struct Viewed {
  Account account;
  QuotaItems items;
};

// Shared by the handlers that answer with a single account. A null sc leaves the scope key out.
// The account goes through writeAccountView, so its masked form is what gets written.
net::awaitable<void> writeAccountReply(net::ResponseWriter& w, const Viewed& v, const Scope* sc, int64_t limit) {
  json::Writer j;
  j.beginObject();
  j.field("ok", true);
  if (sc != nullptr) j.field("scope", sc->word);
  j.key("account");
  writeAccountView(j, v.account, v.items, limit);
  j.endObject();
  co_await writeJSON(w, 200, j);
}

}  // namespace

// Common entry check of the handlers below: login, then origin, then scope. On nullopt the refusal
// has already been written to w, so the handler must return without writing anything more.
net::awaitable<std::optional<NodeAPI::Caller>> NodeAPI::callerOf(net::Request& r, net::ResponseWriter& w,
                                                                 Access access, std::string_view scopeRefused) {
  const NodeUser* u = userFromContext(r);
  if (u == nullptr) {
    co_await writeDetail(w, 401, "请先登录节点账号");
    co_return std::nullopt;
  }
  // The origin is checked just for requests that change data; reads pass without it.
  if (access == Access::Change && !sameOrigin(r)) {
    co_await writeDetail(w, 403, "来源校验失败");
    co_return std::nullopt;
  }
  // An unknown or missing scope is not an error here: scopeParam treats it as the caller's own
  // accounts.
  auto sc = scopeParam(*u, r.queryValue("scope"));
  if (!sc) {
    co_await writeDetail(w, 403, scopeRefused);
    co_return std::nullopt;
  }
  co_return Caller{*u, *sc};
}

net::awaitable<void> NodeAPI::listAccounts(net::Request& r, net::ResponseWriter& w) {
  auto caller = co_await callerOf(r, w, Access::Read, kViewAllRefused);
  if (!caller) co_return;
  const Scope& sc = caller->scope;
  ListFilter f;
  // The owner is the caller's id for the scope self and 0 for all.
  f.ownerUserId = sc.owner;
  // The filter is on for exactly "1"; "true" or "0" leaves it off and lists disabled accounts as
  // well.
  f.onlyEnabled = r.queryValue("enabled") == "1";
  f.keyword = std::string(text::trim(r.queryValue("keyword")));

  struct Listing {
    std::vector<Account> accounts;
    QuotaItems items;
  };
  // One account query and one quota query, whatever the number of accounts.
  auto listed = co_await net::offload(d_.db, [&]() -> Result<Listing> {
    auto accounts = d_.store.listAccounts(f);
    if (!accounts) return accounts.error();
    auto items = quotaMap(sc.owner);
    if (!items) return items.error();
    return Listing{std::move(*accounts), std::move(*items)};
  });
  if (!listed) co_return co_await writeErrorReply(w, listed.error());

  // Read once, so the top-level limit, the summary and each account's remaining quota are worked
  // out from the same number.
  int64_t limit = d_.meter.limit();
  json::Writer j;
  j.beginObject();
  j.field("ok", true);
  j.field("node_id", d_.cfg.nodeID);
  j.field("scope", sc.word);
  // Counts the accounts left after the keyword and enabled filters, not all that the owner has.
  // The summary below covers the same filtered list.
  j.field("count", static_cast<int64_t>(listed->accounts.size()));
  j.field("masked", true);
  j.field("quota_limit", limit);
  j.field("quota_window_seconds", static_cast<int64_t>(d_.meter.policy().window.count()));
  j.key("summary").value(boost::json::value(quotaSummary(listed->accounts, listed->items, limit)));
  j.key("accounts").beginArray();
  for (const auto& a : listed->accounts) writeAccountView(j, a, listed->items, limit);
  j.endArray();
  j.endObject();
  co_await writeJSON(w, 200, j);
}

net::awaitable<void> NodeAPI::getAccount(net::Request& r, net::ResponseWriter& w) {
  auto caller = co_await callerOf(r, w, Access::Read, kViewAllRefused);
  if (!caller) co_return;
  const Scope& sc = caller->scope;
  std::string xcx = r.pathValue("xcx");
  // The quota map is fetched after the account is found, so a failed lookup costs one query. The
  // map covers the whole scope, and the view picks this account's entry out of it.
  auto got = co_await net::offload(d_.db, [&]() -> Result<Viewed> {
    auto a = d_.store.getAccount(sc.owner, xcx);
    if (!a) return a.error();
    auto items = quotaMap(sc.owner);
    if (!items) return items.error();
    return Viewed{std::move(*a), std::move(*items)};
  });
  if (!got) co_return co_await writeErrorReply(w, got.error());
  co_await writeAccountReply(w, *got, &sc, d_.meter.limit());
}

net::awaitable<void> NodeAPI::patchAccount(net::Request& r, net::ResponseWriter& w) {
  auto caller = co_await callerOf(r, w, Access::Change, kChangeAllRefused);
  if (!caller) co_return;
  const NodeUser& u = caller->user;
  const Scope& sc = caller->scope;
  // Everything that can be refused without the database is checked first: the device number, then
  // the body, then whether the patch holds any field. Nothing has been written when one of these
  // answers 400.
  if (auto why = xcxOpenidProblem(r.pathValue("xcx")); !why.empty()) co_return co_await writeDetail(w, 400, why);
  auto body = co_await decodeBody(r, kPatchBodyLimit);
  if (!body) co_return co_await writeDetail(w, 400, "请求体解析失败: " + body.error().text());
  auto patch = decodePatchBody(*body);
  if (!patch) co_return co_await writeDetail(w, 400, "请求体解析失败: " + patch.error().text());
  if (!patchGivesAnything(*patch)) co_return co_await writeDetail(w, 400, "没有需要修改的字段");

  std::string xcx = r.pathValue("xcx");
  // Kept outside the offloaded result, which holds either a view or an error and so could not
  // report a stored change together with a failed quota query.
  std::optional<Account> updated;
  auto done = co_await net::offload(d_.db, [&]() -> Result<Viewed> {
    auto a = d_.store.updateAccount(sc.owner, xcx, *patch);
    if (!a) return a.error();
    // Copied, because the account itself is moved into the view below.
    updated = *a;
    auto items = quotaMap(sc.owner);
    if (!items) return items.error();
    return Viewed{std::move(*a), std::move(*items)};
  });
  // The change is stored even when the quota map then failed.
  if (updated) {
    // The three flags tell which fields the request carried, not their new values: a patch that
    // sets enabled to false still logs true for it.
    logf("[node] 用户 {} 更新账号 {}：备注={} 启停={} 清失效标={}", u.username, shortText(updated->xcxOpenid),
         patch->remark.has_value(), patch->enabled.has_value(), patch->clearTokenInvalid.has_value());
  }
  if (!done) co_return co_await writeErrorReply(w, done.error());
  co_await writeAccountReply(w, *done, &sc, d_.meter.limit());
}

net::awaitable<void> NodeAPI::deleteAccount(net::Request& r, net::ResponseWriter& w) {
  auto caller = co_await callerOf(r, w, Access::Change, kChangeAllRefused);
  if (!caller) co_return;
  const NodeUser& u = caller->user;
  const Scope& sc = caller->scope;
  std::string xcx = r.pathValue("xcx");
  // The count in the reply is of the caller's own accounts, whatever the scope. An administrator
  // with 3 accounts who deletes someone else's under the scope all still gets 3.
  int64_t me = u.id;
  int64_t count = 0;
  auto deleted = co_await net::offload(d_.db, [&]() -> Result<bool> {
    auto d = d_.store.deleteAccount(sc.owner, xcx);
    // Only an error stops here. A false result goes on as a success and is answered with 200 and
    // deleted set to false.
    if (!d) return d;
    auto n = d_.store.countAccounts(me);
    // The delete has already been carried out, so a failed count is reported as 0 instead of
    // turning the reply into an error.
    count = n ? *n : 0;
    return d;
  });
  if (!deleted) co_return co_await writeErrorReply(w, deleted.error());
  logf("[node] 用户 {} 删除账号 {}：deleted={}", u.username, shortText(xcx), *deleted);
  json::Writer j;
  j.beginObject();
  j.field("ok", true);
  j.field("deleted", *deleted);
  j.field("count", count);
  j.endObject();
  co_await writeJSON(w, 200, j);
}

net::awaitable<void> NodeAPI::listQuota(net::Request& r, net::ResponseWriter& w) {
  auto caller = co_await callerOf(r, w, Access::Read, kQuotaAllRefused);
  if (!caller) co_return;
  const Scope& sc = caller->scope;
  // Limit, window, totals and items all come from this one snapshot, so the figures in the reply
  // belong together. listAccounts, by contrast, asks the meter for the limit and window.
  auto snap = co_await net::offload(d_.db, [&] { return snapshot(sc.owner); });
  if (!snap) co_return co_await writeErrorReply(w, snap.error());
  json::Writer j;
  j.beginObject();
  j.field("ok", true);
  j.field("node_id", d_.cfg.nodeID);
  j.field("scope", sc.word);
  j.field("limit", snap->limit);
  j.field("window_seconds", static_cast<int64_t>(snap->window.count()));
  // Counts the items in the snapshot, the same ones written out below, not the rows of the account
  // table.
  j.field("tracked_accounts", static_cast<int64_t>(snap->items.size()));
  j.field("used_total", snap->usedTotal);
  j.field("exhausted_accounts", snap->exhaustedCount);
  // The same reset time is given twice, as text and as a Unix time.
  j.field("next_reset", formatReset(snap->nextReset));
  j.field("next_reset_unix", resetUnix(snap->nextReset));
  j.key("items").beginArray();
  for (const auto& it : snap->items) toJson(j, it);
  j.endArray();
  j.endObject();
  co_await writeJSON(w, 200, j);
}

}  // namespace vorn
