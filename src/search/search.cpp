#include "search/search.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>

#include "base/timefmt.h"
#include "base/fields.h"
#include "net/reply.h"
#include "base/logging.h"
#include "base/mask.h"
#include "base/metrics.h"
#include "net/offload.h"
#include "auth/token.h"

namespace vorn {

namespace {

struct LegacyPath {
  std::string_view path, name, next;
};
constexpr LegacyPath kLegacy[] = {
    {"/getherobyadcode", "榜单接口", "/searchherobyadcode"},
    {"/searchroleinfo", "角色信息接口", "/searchrolenameinfo"},
    {"/api/search/ranklist", "榜单接口", "/searchherobyadcode"},
    {"/api/search/fetch-hero-power-by-role-name", "角色信息接口", "/searchrolenameinfo"},
};
constexpr std::string_view kMetered[] = {"/searchherobyadcode", "/searchrolenameinfo"};

const std::vector<std::string> kNoHeaders;
const net::Headers kNoFields;

constexpr std::string_view kUnusablePhrases[] = {"未找到 xcx_openid", "该用户的营地Token已过期",
                                                 "随机选取的营地Token已过期", "暂无可用的营地Token"};

// JSON object bodies are the only ones the device number is written into.
std::optional<boost::json::object> jsonObjectBody(const std::string& body) {
  if (body.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// formatReset, remembered: every metered reply carries the reset moment of
// one of a few accounts, and the time zone lookup behind a fresh text costs
// more than the reply's other headers together.
std::string resetText(int64_t unix_seconds) {
  struct Slot {
    int64_t t = 0;
    std::string text;
  };
  thread_local std::array<Slot, 64> recent;
  auto& s = recent[static_cast<uint64_t>(unix_seconds) % recent.size()];
  if (s.t != unix_seconds || unix_seconds <= 0) {
    s.text = formatReset(unix_seconds);
    s.t = unix_seconds;
  }
  return s.text;
}

// The quota a metered reply shows: the count made or read by the release,
// the untouched limit when there is none. The keys are written canonical
// and the upstream's fields of the same names go in one pass: set() would
// scan the fields and copy its key once per header, on every call.
constexpr std::string_view kQuotaFields[] = {"X-Ranklist-Account", "X-Ranklist-Quota-Limit",
                                             "X-Ranklist-Quota-Used", "X-Ranklist-Quota-Remaining",
                                             "X-Ranklist-Quota-Reset-At", "X-Node-User"};

void setQuotaHeaders(net::Headers& h, std::string xcx, const QuotaResult* q, int64_t limit, std::string user) {
  auto entries = h.release();
  std::erase_if(entries, [](const net::Headers::Entry& e) {
    return std::any_of(std::begin(kQuotaFields), std::end(kQuotaFields),
                       [&](std::string_view k) { return net::iequals(e.first, k); });
  });
  entries.reserve(entries.size() + std::size(kQuotaFields));
  h.assign(std::move(entries));
  h.addCanonical(kQuotaFields[0], std::move(xcx));
  h.addCanonical(kQuotaFields[1], std::to_string(q ? q->limit : limit));
  h.addCanonical(kQuotaFields[2], std::to_string(q ? q->used : 0));
  h.addCanonical(kQuotaFields[3], std::to_string(q ? std::max<int64_t>(q->remaining, 0) : limit));
  h.addCanonical(kQuotaFields[4], q ? resetText(q->resetAt) : std::string());
  h.addCanonical(kQuotaFields[5], std::move(user));
}

}  // namespace

std::string accountUnusableReason(int status, std::string_view body) {
  if (status != 404 && status != 501 && status != 503) return {};
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  auto it = v.as_object().find("detail");
  if (it == v.as_object().end() || !it->value().is_string()) return {};
  std::string detail(text::trim(std::string_view(it->value().get_string())));
  if (detail.empty()) return {};
  for (auto p : kUnusablePhrases)
    if (detail.find(p) != std::string::npos) return detail;
  return {};
}

std::string quotaExhaustedText(const QuotaPolicy& q, int64_t used, int64_t resetUnix) {
  std::string when = resetUnix > 0 ? localTimeText(resetUnix, "%H:%M:%S") : std::string("稍后");
  if (used > 0) {
    return fmt::format("账号的榜单额度已用满（{}/{}），将于 {} 恢复，请稍后重试", used, q.limit, when);
  }
  return fmt::format("名下账号的榜单额度均已用满（每账号 {} 次/{}），最近一次恢复时间 {}，请稍后重试", q.limit,
                     q.windowText(), when);
}

std::string bodyWithXcx(const boost::json::object& obj, std::string_view xcx) {
  boost::json::object copy = obj;
  copy["xcx_openid"] = xcx;
  return json::encode(copy);
}

SearchProxy::SearchProxy(Center& center, Center& power, Store& store, Meter& meter, boost::asio::thread_pool& db)
    : center_(center), power_(power), store_(store), meter_(meter), db_(db) {}

// The call's state stays here, in one loop over the accounts tried: pick,
// relay, release, then the reply goes through with the release's quota.
awaitable<void> SearchProxy::serveHTTP(net::Request& r, net::ResponseWriter& w) {
  for (const auto& l : kLegacy) {
    if (r.path == l.path) {
      co_return co_await writeDetail(w, 404, std::string(l.name) + "已更名为 " + std::string(l.next));
    }
  }
  bool cut = false;
  auto body = co_await r.readBody(kSearchBodyCap, &cut);
  if (!body) co_return co_await writeDetail(w, 400, "读取请求体失败");
  if (cut) co_return co_await writeBodyTooLarge(w);

  // Metered calls go to the power service under their own path; the other
  // /api/search/ calls to the center server as they came.
  std::string_view path = r.rawPath;
  bool metered = false;
  for (auto m : kMetered) {
    if (r.path == m) {
      path = m;
      metered = true;
    }
  }
  const text::QueryPairs query = text::parseQuery(r.rawQuery);
  const std::optional<boost::json::object> obj = jsonObjectBody(*body);
  // The account the caller names, the body's over the query's.
  std::string named;
  for (const auto& [k, v] : query) {
    if (k == "xcx_openid") {
      named = std::string(text::trim(v));
      break;
    }
  }
  if (obj) {
    std::string from_body(text::trim(strField(*obj, "xcx_openid")));
    if (!from_body.empty()) named = std::move(from_body);
  }

  std::shared_ptr<const NodeUser> user = co_await authenticate(r, w);
  if (!user) co_return;
  AccountLease lease;
  if (!named.empty()) {
    lease = co_await meter_.pickNamed(user->id, named, metered);
  } else {
    // The loop's own pick when it needs no store turn.
    auto here = meter_.pickHere(co_await boost::asio::this_coro::executor, user->id, {}, metered);
    if (here) {
      lease = std::move(*here);
    } else {
      lease = co_await meter_.pick(user->id, {}, metered);
    }
  }
  Center* to = &center_;
  const std::vector<std::string>* drop = &kNoHeaders;
  if (metered) {
    to = &power_;
    drop = &kNodeCredentialHeaders;
  }
  bool repicked = false;
  Refusal no;
  for (;;) {
    if (!named.empty()) {
      if (lease.err) {
        no = Refusal::of(403, "设备号 " + shortText(named) + " 不属于当前接口凭证对应的用户");
        break;
      }
      if (lease.quotaErr) logf("[search] 读取额度失败 xcx={}: {}", shortText(named), lease.quotaErr->text());
      if (lease.quota) {
        // Used up, or every unit left held by calls in flight.
        if (lease.busy) {
          no = tooMany(lease.quota->limit, 0, true);
        } else {
          no = tooMany(lease.quota->used, lease.quota->resetAt, false);
        }
        co_await meter_.release(std::move(lease), Outcome::exhausted());
        break;
      }
    } else if (lease.busy) {
      // Every unit left is held by calls in flight: back in a second.
      co_await meter_.release(std::move(lease), Outcome::exhausted());
      no = tooMany(0, 0, true);
      break;
    } else if (lease.err && lease.err->is(ErrKind::NotFound)) {
      // An account made usable after the pick (a mark cleared, one enabled)
      // is not a reason to refuse: the first pick is made once more.
      auto why = co_await noAccount(user->id, metered, lease, lease.tries == 0 && !repicked);
      if (why) {
        no = std::move(*why);
        break;
      }
      repicked = true;
      lease = co_await meter_.pick(user->id, {}, metered);
      continue;
    } else if (lease.err) {
      logf("[search] 选号失败 user={}: {}", user->username, lease.err->text());
      no = Refusal::of(500, "选号失败: " + lease.err->text());
      break;
    }

    // The node's own API token never goes on; the device number replaces
    // any the caller sent.
    std::string xcx = lease.account.xcx;
    std::string url = to->url(path, query, {.drop = kTokenQueryKey, .set = "xcx_openid", .value = xcx});
    std::string sent;
    if (obj) {
      sent = bodyWithXcx(*obj, xcx);
    } else {
      sent = *body;
    }
    Center::Upstream up = co_await to->open(r, std::move(url), kNoFields, net::OutBody::of(std::move(sent)), *drop);
    int status = up.resp ? up.resp->status : 0;
    if (!metered) {
      if (named.empty()) {
        logf("[search] {} {} 选中 user={} 账号 xcx={} userid={}（第 {} 个候选）", r.method, r.path, user->username,
             shortText(xcx), lease.account.userid, lease.tries);
      }
      if (!up.resp) co_return co_await writeUnreachable(w, "[search]", *up.st.err);
      co_await to->pipe(up, r, w);
      co_return;
    }

    // A reply that may say the account's token is unusable is held to be
    // read; any other goes through as it arrives, counted at its head.
    std::string held;
    std::string reason;
    if (status == 404 || status == 501 || status == 503) {
      auto all = co_await up.resp->readAll(kSearchBodyCap);
      if (all) {
        held = std::move(*all);
        reason = accountUnusableReason(status, held);
      } else {
        up.st.err = all.error();
        up.resp.reset();
      }
    }
    Outcome outcome = Outcome::failed(up.resp != nullptr);
    if (up.resp && status >= 200 && status <= 299) outcome = Outcome::answered();
    if (!reason.empty()) outcome = Outcome::unusable(reason);
    bool answered = outcome.kind == Outcome::Kind::Answered;
    int tries = lease.tries;
    std::string userid = lease.account.userid;
    Released done = co_await meter_.release(std::move(lease), std::move(outcome));

    // One line for the attempt: the pick, or what made the account unusable.
    if (!reason.empty()) {
      std::string mark = fmt::format("已标记账号 xcx={} 营地 Token 失效（选号将跳过，重新扫码登录后自动清除）user={}：{}",
                                     shortText(xcx), user->username, reason);
      if (done.marked && !*done.marked) {
        mark = fmt::format("标记账号 Token 失效失败 xcx={}: {}", shortText(xcx), done.marked->error().text());
      }
      if (done.next) {
        logf("[search] {}；账号 {} 不可用，换号重试（已试 {}/{}）user={}：{}", mark, shortText(xcx), tries,
             kSearchCandidateLimit, user->username, reason);
        lease = std::move(*done.next);
        continue;
      }
      logf("[search] {}；账号 {} 不可用且已试满 {} 个候选，原样回上游响应 user={}：{}", mark, shortText(xcx), tries,
           user->username, reason);
    }
    if (!up.resp) co_return co_await writeUnreachable(w, "[search]", *up.st.err);
    const QuotaResult* q = nullptr;
    if (done.quota && *done.quota) q = &**done.quota;
    std::string countFailed;
    if (done.quota && !*done.quota && answered) {
      countFailed = fmt::format("额度记账失败 xcx={}: {}", shortText(xcx), done.quota->error().text());
    }
    if (reason.empty() && named.empty()) {
      logf("[search] {} {} 选中 user={} 账号 xcx={} userid={}（第 {} 个候选）{}{}", r.method, r.path, user->username,
           shortText(xcx), userid, tries, countFailed.empty() ? "" : "；", countFailed);
    } else if (!countFailed.empty()) {
      logf("[search] {}", countFailed);
    }
    setQuotaHeaders(up.resp->header, std::move(xcx), q, meter_.limit(), user->username);
    co_await power_.pipe(up, r, w, held);
    co_return;
  }
  // Refused here, without the upstream.
  if (!no.retryAfter.empty()) w.header().set("Retry-After", no.retryAfter);
  if (no.err) co_return co_await writeErrorReply(w, *no.err);
  co_await writeDetail(w, no.status, no.detail);
}

awaitable<std::shared_ptr<const NodeUser>> SearchProxy::authenticate(const net::Request& r, net::ResponseWriter& w) {
  std::string token = extractAPIToken(r);
  if (token.empty()) {
    co_await writeDetail(w, 401,
                         "缺少接口凭证：请用 Authorization: Bearer <凭证> 调用（凭证可在 /batch_login 的凭证卡片查看）");
    co_return nullptr;
  }
  // The loop's cache, else the next store turn.
  auto u = meter_.userHere(co_await boost::asio::this_coro::executor, token);
  if (!u) u.emplace(co_await meter_.user(token));
  if (*u) co_return std::move(**u);
  if (u->error().is(ErrKind::NotFound)) {
    logf("[search] 接口凭证无效 前缀={}", cliMask(token));
    co_await writeDetail(w, 401, "接口凭证无效或已被重置");
  } else {
    logf("[search] 校验接口凭证失败: {}", u->error().text());
    co_await writeDetail(w, 500, "校验接口凭证失败");
  }
  co_return nullptr;
}

awaitable<std::optional<SearchProxy::Refusal>> SearchProxy::noAccount(int64_t owner, bool metered,
                                                                       AccountLease& lease, bool mayPickAgain) {
  ListFilter f;
  f.ownerUserId = owner;
  f.onlyEnabled = true;
  auto accs = co_await net::offload(db_, [&] { return store_.listAccounts(f); });
  if (!accs) co_return Refusal::storeError(accs.error());
  bool allMarked = std::all_of(accs->begin(), accs->end(), [](const Account& a) { return a.tokenInvalid(); });
  if (accs->empty() || allMarked) {
    if (metered) co_await meter_.release(std::move(lease), Outcome::noAccount());
    if (accs->empty()) {
      co_return Refusal::of(503, "用户名下没有可用的营地账号（未添加或已全部停用），请到 /batch_login 添加账号");
    }
    co_return Refusal::of(
        503, "名下账号的营地 Token 均已失效（上游判定过期），请在 /batch_login 重新扫码登录（或清除标记后重试）");
  }
  if (!metered) co_return Refusal::of(503, "用户名下没有可用的营地账号，请到 /batch_login 添加账号");
  auto snap = co_await meter_.snapshot(owner);
  if (!snap) co_return Refusal::storeError(snap.error());
  // The quota is exhausted only when every usable account has used it up.
  bool spare = std::any_of(accs->begin(), accs->end(), [&](const Account& a) {
    if (a.tokenInvalid()) return false;
    auto it = std::find_if(snap->items.begin(), snap->items.end(),
                           [&](const QuotaItem& q) { return q.key == a.xcxOpenid; });
    return it == snap->items.end() || !it->exhausted;
  });
  if (spare && mayPickAgain) co_return std::nullopt;
  co_await meter_.release(std::move(lease), Outcome::exhausted());
  co_return tooMany(0, snap->nextReset, false);
}

SearchProxy::Refusal SearchProxy::tooMany(int64_t used, int64_t resetUnix, bool busy) const {
  Refusal out = Refusal::of(429, quotaExhaustedText(meter_.policy(), used, resetUnix));
  if (busy) {
    // A unit frees when a call in flight ends without an answer: soon.
    out.retryAfter = "1";
  } else if (resetUnix > 0) {
    // Callers of rate-limited APIs expect to be told when to come back.
    auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(meter_.clock().now().time_since_epoch()).count();
    int64_t secs = static_cast<int64_t>(std::ceil(static_cast<double>(resetUnix * 1000 - now_ms) / 1000.0));
    out.retryAfter = std::to_string(std::max<int64_t>(secs, 0));
  }
  return out;
}

Status SearchProxy::addRoutes(net::Router& r) {
  net::Handler h = net::bindHandler(this, &SearchProxy::serveHTTP);
  return net::addRoutes(r, metrics::Route::Search, {
      {"/searchherobyadcode", h},
      {"/searchrolenameinfo", h},
      {"/getherobyadcode", h},
      {"/searchroleinfo", h},
      {"/api/search/", h},
  });
}

}  // namespace vorn
