// Accounts a browser kept locally, stored as accounts of the caller.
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

// Each entry ends up in either saved or skipped, so the two add up to the number of entries.
// Conflicts are part of skipped: of 5 entries with one blank, one conflict and one other failure,
// saved is 2, skipped 3 and conflicted 1.
struct SyncOutcome {
  int64_t saved = 0;
  int64_t skipped = 0;
  std::vector<std::pair<std::string, std::string>> conflicts;  // short device number, detail
  int64_t count = 0;
};

}  // namespace

// There is no scope here, so callerOf is not used and its login and origin checks are repeated.
// Once the body is accepted the answer is 200 even if no entry could be stored; the client must
// read the counters to find out.
net::awaitable<void> NodeAPI::syncAccounts(net::Request& r, net::ResponseWriter& w) {
  const NodeUser* u = userFromContext(r);
  if (u == nullptr) co_return co_await writeDetail(w, 401, "请先登录节点账号");
  if (!sameOrigin(r)) co_return co_await writeDetail(w, 403, "来源校验失败");
  auto body = co_await r.readBody(kSyncBodyLimit);
  if (!body) co_return co_await writeDetail(w, 400, "读取请求体失败");
  auto entries = decodeSyncBody(*body);
  if (!entries) co_return co_await writeDetail(w, 400, R"(请求体需为 {"accounts":[...]} 或数组)");
  // One malformed device number refuses the whole body, before any write.
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& e = (*entries)[i];
    if (!e || text::trim(e->xcxOpenid).empty()) continue;  // skipped below
    // The number in the message is the position in the submitted array, counted from 1 and
    // including blank entries. With a blank first entry and a bad second one, it says 2.
    if (auto why = xcxOpenidProblem(e->xcxOpenid); !why.empty())
      co_return co_await writeDetail(w, 400, fmt::format("第 {} 条账号: {}", i + 1, why));
  }

  const NodeUser& me = *u;
  // Each entry is its own write: one that fails leaves the others stored.
  SyncOutcome out = co_await net::offload(d_.db, [&] {
    SyncOutcome o;
    for (auto& e : *entries) {
      if (!e || text::trim(e->xcxOpenid).empty()) {
        ++o.skipped;
        continue;
      }
      // Owner and enabled are overwritten before the merge, so whatever the body says about them
      // has no effect and entries are stored under the caller.
      e->ownerUserId = me.id;
      e->enabled = true;
      auto merged = d_.store.mergeAccount(*e);
      if (merged) {
        ++o.saved;
        continue;
      }
      ++o.skipped;
      // Conflicts are returned to the client with their detail. Other failures show up there just
      // as a higher skipped count, and their text goes to the log.
      if (merged.error().is(ErrKind::Conflict)) {
        o.conflicts.emplace_back(shortText(e->xcxOpenid), detailOf(merged.error()));
      } else {
        logf("[node] 用户 {} 同步账号 {} 失败: {}", me.username, shortText(e->xcxOpenid), merged.error().text());
      }
    }
    auto n = d_.store.countAccounts(me.id);
    // A failed count becomes 0, since the entries saved above stay stored either way.
    o.count = n ? *n : 0;
    return o;
  });

  auto conflicted = static_cast<int64_t>(out.conflicts.size());
  logf("[node] 用户 {} 账号同步完成: 新增/更新 {} 条，跳过 {} 条（含冲突 {}），名下账号数={}", me.username, out.saved,
       out.skipped, conflicted, out.count);
  json::Writer j;
  j.beginObject();
  j.field("ok", true);
  j.field("saved", out.saved);
  j.field("skipped", out.skipped);
  j.field("conflicted", conflicted);
  j.key("conflicts").beginArray();
  for (const auto& [xcx, detail] : out.conflicts) {
    j.beginObject();
    j.field("xcx_openid", xcx);
    j.field("detail", detail);
    j.endObject();
  }
  j.endArray();
  j.field("count", out.count);
  j.endObject();
  co_await writeJSON(w, 200, j);
}

}  // namespace vorn
