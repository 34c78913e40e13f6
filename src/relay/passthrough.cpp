#include "relay/passthrough.h"

#include "net/reply.h"

namespace vorn {

awaitable<void> Passthrough::ServeHTTP(net::Request& r, net::ResponseWriter& w) {
  // A request without a body still sends an empty one (typed as JSON).
  net::OutBody body = r.body ? net::OutBody::stream(*r.body, r.content_length) : net::OutBody::of("");
  auto st = co_await center_.ForwardRaw(w, r, r.raw_path, std::move(body));
  if (st.ok() || st.after_status) co_return;
  if (st.body_read_failed) co_return co_await writeDetail(w, 400, "读取请求体失败");
  co_await writeDetail(w, 502, "总服务器不可达: " + st.err->text());
}

}  // namespace vorn
