/*
 * Wraps handlers so that they run only for a signed-in user or an administrator. The page and
 * session guards ask currentUser, answer the request themselves when it yields no user, and
 * otherwise attach the user to the request and await next. adminGuard looks nothing up but reads
 * the attached user, so it has to run inside one of the other two.
 */
#include <memory>

#include "auth/auth.h"
#include "net/reply.h"

namespace vorn {

void withUser(net::Request& r, NodeUser user) { r.user = std::make_shared<const NodeUser>(std::move(user)); }

// The cast is unchecked: r.user must hold a NodeUser or be null.
const NodeUser* userFromContext(const net::Request& r) { return static_cast<const NodeUser*>(r.user.get()); }

net::awaitable<void> AuthManager::pageGuard(net::Handler next, net::Request& r, net::ResponseWriter& w) {
  auto u = co_await currentUser(r);
  // A failed Result is a lookup error; an empty optional only means that nobody is signed in.
  if (!u) co_return co_await writeDetail(w, 500, "会话校验失败: " + u.error().text());
  if (!u->has_value()) {
    loginRedirect(w, r);
    co_return;
  }
  withUser(r, std::move(**u));
  co_await next(r, w);
}

net::awaitable<void> AuthManager::sessionAPIGuard(net::Handler next, net::Request& r, net::ResponseWriter& w) {
  auto u = co_await currentUser(r);
  if (!u) co_return co_await writeDetail(w, 500, "会话校验失败: " + u.error().text());
  if (!u->has_value()) co_return co_await writeDetail(w, 401, "请先登录节点账号");
  withUser(r, std::move(**u));
  co_await next(r, w);
}

net::awaitable<void> AuthManager::adminGuard(net::Handler next, net::Request& r, net::ResponseWriter& w) {
  const NodeUser* u = userFromContext(r);
  if (u == nullptr || !u->isAdmin()) co_return co_await writeDetail(w, 403, "需要管理员权限");
  co_await next(r, w);
}

// The guard coroutines take next by value so that it lives in their frame.
net::Handler AuthManager::requirePage(net::Handler next) {
  // The handler keeps a bare this, so the manager must outlive it.
  return [this, next = std::move(next)](net::Request& r, net::ResponseWriter& w) { return pageGuard(next, r, w); };
}

net::Handler AuthManager::requireSessionAPI(net::Handler next) {
  return [this, next = std::move(next)](net::Request& r, net::ResponseWriter& w) { return sessionAPIGuard(next, r, w); };
}

net::Handler AuthManager::requireAdminAPI(net::Handler next) {
  return [next = std::move(next)](net::Request& r, net::ResponseWriter& w) { return adminGuard(next, r, w); };
}

}  // namespace vorn
