#include "relay/passthrough.h"

#include "net/reply.h"

namespace vorn {

awaitable<void> Passthrough::serveHTTP(net::Request& r, net::ResponseWriter& w) {
  // A request without a body still sends an empty one (typed as JSON).
  net::OutBody body = r.body ? net::OutBody::stream(*r.body, r.contentLength) : net::OutBody::of("");
  auto st = co_await center_.forwardRaw(w, r, r.rawPath, std::move(body));
  if (st.ok() || st.afterStatus) co_return;
  if (st.bodyReadFailed) co_return co_await writeDetail(w, 400, "读取请求体失败");
  co_await writeUnreachable(w, "[node]", *st.err);
}

Status Passthrough::addRoutes(net::Router& r) {
  return net::addRoutes(r, {{"/api/", net::bindHandler(this, &Passthrough::serveHTTP)}});
}

}  // namespace vorn
