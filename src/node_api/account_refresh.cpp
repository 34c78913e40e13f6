// One account's profile fetched again from the center server and merged in.
#include "base/mask.h"
#include "auth/auth.h"
#include "base/logging.h"
#include "base/text.h"
#include "net/offload.h"
#include "net/reply.h"
#include "node_api/node_api.h"
#include "node_api/internal/request_bodies.h"

namespace vorn {

namespace {

// A status we can answer with and still carry a detail body.
bool relayableStatus(int s) { return s >= 200 && s <= 599 && s != 204 && s != 205 && s != 304; }

// The center server's error text may echo what it was sent; the stored
// credentials never go out whole, whatever it says.
std::string withoutSecrets(std::string text, const Account& a) {
  for (const std::string* secret : {&a.accessToken, &a.token, &a.msdktoken, &a.userKey}) {
    std::string_view s = text::trim(*secret);
    if (s.size() < 4) continue;
    std::string masked = maskSecret(s);
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + masked.size()))
      text.replace(at, s.size(), masked);
  }
  return text;
}

}  // namespace

net::awaitable<void> NodeAPI::refreshAccount(net::Request& r, net::ResponseWriter& w) {
  auto caller = co_await callerOf(r, w, Access::Change, "只有管理员可以操作全部账号");
  if (!caller) co_return;
  const NodeUser& u = caller->user;
  const Scope& sc = caller->scope;
  std::string xcx = r.pathValue("xcx");
  auto stored = co_await net::offload(d_.db, [&] { return d_.store.getAccount(sc.owner, xcx); });
  if (!stored) co_return co_await writeErrorReply(w, stored.error());
  std::string_view access = text::trim(stored->accessToken);
  if (access.empty())
    co_return co_await writeDetail(w, 400, "该账号没有 access_token，无法刷新；请重新扫码登录后再试");

  net::Headers extra;
  extra.set("Authorization", "Bearer " + std::string(access));
  auto reply = co_await d_.center.getJSON(net::CancelToken::of(r), "/api/user/profile", {}, extra);
  if (reply.err) co_return co_await writeUnreachable(w, "[node]", Error(withoutSecrets(reply.err->text(), *stored)));
  if (reply.status != 200) {
    // Masked before the cut, so no prefix of a credential is left at its end.
    std::string body = withoutSecrets(std::string(text::trim(reply.body)), *stored);
    std::string detail = text::validUtf8("刷新失败: " + truncate(body, kRefreshDetailBytes));
    co_return co_await writeDetail(w, relayableStatus(reply.status) ? reply.status : 502, detail);
  }
  auto profile = decodeProfile(reply.body);
  if (!profile) co_return co_await writeDetail(w, 502, "解析总服务器响应失败: " + profile.error().text());

  Account fresh = refreshedAccount(*stored, *profile);
  std::optional<Account> merged;
  auto done = co_await net::offload(d_.db, [&]() -> Result<QuotaItems> {
    auto m = d_.store.mergeAccount(fresh);
    if (!m) return m.error();
    merged = std::move(*m);
    return quotaMap(sc.owner);
  });
  if (merged) {
    logf("[node] 用户 {} 刷新账号 {} 成功（角色数={}）", u.username, shortText(xcx), profile->roles.size());
  }
  if (!done) co_return co_await writeErrorReply(w, done.error());
  json::Writer j;
  j.beginObject();
  j.field("ok", true);
  j.key("account");
  writeAccountView(j, *merged, *done, d_.meter.limit());
  j.endObject();
  co_await writeJSON(w, 200, j);
}

}  // namespace vorn
