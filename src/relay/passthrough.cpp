#include "relay/passthrough.h"

#include <algorithm>
#include <memory>

#include "net/reply.h"

namespace vorn {

namespace {

// The bytes read before dialing, then the rest of the caller's body.
class PrefixedBody final : public net::BodySource {
 public:
  PrefixedBody(std::string prefix, net::BodySource& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  awaitable<Result<size_t>> readSome(char* buf, size_t cap) override {
    if (at_ < prefix_.size()) {
      size_t n = std::min(cap, prefix_.size() - at_);
      std::copy_n(prefix_.data() + at_, n, buf);
      at_ += n;
      co_return n;
    }
    co_return co_await rest_.readSome(buf, cap);
  }

 private:
  std::string prefix_;
  size_t at_ = 0;
  net::BodySource& rest_;
};

// Up to kPrereadBytes of the body; done when that was all of it.
awaitable<Result<std::string>> preread(net::Request& r, bool& done) {
  constexpr size_t kStep = 64 * 1024;
  size_t want = Passthrough::kPrereadBytes;
  if (r.contentLength >= 0) want = std::min(want, static_cast<size_t>(r.contentLength));
  std::string out;
  done = false;
  while (out.size() < want) {
    size_t had = out.size();
    out.resize(had + std::min(kStep, want - had));
    auto n = co_await r.body->readSome(out.data() + had, out.size() - had);
    if (!n) co_return n.error();
    out.resize(had + *n);
    if (*n == 0) {
      done = true;
      break;
    }
  }
  if (r.contentLength >= 0 && out.size() == static_cast<size_t>(r.contentLength)) done = true;
  co_return out;
}

}  // namespace

awaitable<void> Passthrough::serveHTTP(net::Request& r, net::ResponseWriter& w) {
  // A request without a body still sends an empty one (typed as JSON).
  net::OutBody body = net::OutBody::of("");
  std::unique_ptr<PrefixedBody> joined;
  if (r.body) {
    // No upstream connection waits on a slow caller: a body up to the bound
    // is in before dialing, and all of it must keep up a rate.
    r.body->requireRate(kBodyFloor);
    bool done = false;
    auto first = co_await preread(r, done);
    if (!first) co_return co_await writeDetail(w, 400, "读取请求体失败");
    if (done) {
      body = net::OutBody::of(std::move(*first));
    } else {
      joined = std::make_unique<PrefixedBody>(std::move(*first), *r.body);
      body = net::OutBody::stream(*joined, r.contentLength);
    }
  }
  static const net::Headers kNoHeaders;
  static const std::vector<std::string> kNone;
  auto up = co_await center_.open(r, center_.callerURL(r.rawPath, r.rawQuery), kNoHeaders, std::move(body), kNone,
                                  Center::Fields::Take);
  if (up.resp) {
    co_await center_.pipe(up, r, w);
    co_return;
  }
  if (up.st.bodyReadFailed) co_return co_await writeDetail(w, 400, "读取请求体失败");
  co_await writeUnreachable(w, "[node]", *up.st.err);
}

Status Passthrough::addRoutes(net::Router& r) {
  return net::addRoutes(r, metrics::Route::Passthrough, {{"/api/", net::bindHandler(this, &Passthrough::serveHTTP)}});
}

}  // namespace vorn
