#include "net/client/client.h"

#include "net/client/internal/client_pool.h"
#include "net/client/internal/client_response_impl.h"
#include "net/client/internal/exchange.h"
#include "net/client/internal/origin.h"
#include "net/client/internal/redirect.h"
#include "net/client/internal/round_trip.h"

namespace vorn::net {

namespace {

// Methods that may be sent again when a pooled connection turns out stale.
bool idempotent(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

// Reads a streamed body of known length into memory.
awaitable<std::optional<Error>> holdBody(ClientRequest& req) {
  std::string held;
  held.resize(static_cast<size_t>(req.body.length));
  size_t got = 0;
  while (got < held.size()) {
    auto r = co_await req.body.source->readSome(held.data() + got, held.size() - got);
    if (!r || *r == 0) {
      co_return Error(req.method + " " + req.url + ": reading request body: " +
                      (r ? std::string("unexpected EOF") : r.error().text()));
    }
    got += *r;
  }
  req.body = OutBody::of(std::move(held));
  co_return std::nullopt;
}

}  // namespace

Client::Client(asio::any_io_executor, ClientLimits limits)
    : pool_(std::make_shared<Pool>(limits)), limits_(std::move(limits)) {}

Client::~Client() { pool_->closeAll(); }

Client::Stats Client::stats() const {
  Stats s{pool_->idleTotal.load(), pool_->opened.load(), pool_->reused.load(), pool_->waiting.load()};
  for (size_t i = 0; i < s.waitBuckets.size(); ++i) s.waitBuckets[i] = pool_->waitBuckets[i].load();
  s.waitSeconds = static_cast<double>(pool_->waitNs.load()) / 1e9;
  return s;
}

// Not a coroutine: the exchange's own frame is the only one.
awaitable<Result<std::unique_ptr<ClientResponse>>> Client::send(ClientRequest req) {
  return send(std::move(req), nullptr);
}

// One coroutine, though long: the attempts and the redirects share the
// exchange and its deadline, and each loop split off would be one more
// coroutine frame per relayed request.
awaitable<Result<std::unique_ptr<ClientResponse>>> Client::send(ClientRequest req, bool* sourceFailed) {
  if (sourceFailed) *sourceFailed = false;
  if (!isToken(req.method)) co_return Error("net/http: invalid method \"" + req.method + "\"");
  if (req.cancel.cancelled()) co_return Error(req.method + " " + req.url + ": context canceled");
  auto ex = co_await asio::this_coro::executor;
  auto x = std::make_shared<Exchange>(ex);
  x->start(limits_.exchangeTimeout, req.cancel);

  // A small body of known length is held so it can be sent again.
  if (req.body.kind == OutBody::Kind::Stream && req.body.length >= 0 &&
      static_cast<uint64_t>(req.body.length) <= limits_.replayBodyCap) {
    auto err = co_await holdBody(req);
    if (err) {
      if (sourceFailed) *sourceFailed = true;
      co_return *err;
    }
  }

  // Parsed once per target: each redirect's is parsed where it is followed.
  auto parsed = parseOrigin(req.url);
  if (!parsed) co_return Error(req.method + " " + req.url + ": " + parsed.error().text());
  Origin origin = std::move(*parsed);
  for (int redirects = 0;; ++redirects) {
    bool replayable = req.body.kind != OutBody::Kind::Stream && idempotent(req.method);

    Attempt a;
    for (int attempt = 0;; ++attempt) {
      // A request that can be sent again learns of a stale connection by
      // failing on it; any other is only sent on one found still open.
      std::shared_ptr<Conn> c = attempt == 0 ? pool_->take(ex, origin.site->key, !replayable) : nullptr;
      bool reused = c != nullptr;
      std::shared_ptr<OpenSlot> slot;
      if (!c) {
        auto lease = co_await pool_->acquire(ex, origin.site->key, *x);
        if (!lease) co_return Error(req.method + " " + req.url + ": " + x->why({}));
        c = std::move(lease->conn);
        reused = c != nullptr;
        slot = std::move(lease->slot);
      }
      if (!c) {
        auto d = co_await dial(*pool_, *x, origin, std::move(slot));
        if (!d) co_return Error(req.method + " " + req.url + ": " + d.error().text());
        c = std::move(*d);
      }
      a = co_await roundTrip(*pool_, *x, req, origin, std::move(c), reused);
      x->conn = nullptr;
      if (a.sourceFailed && sourceFailed) *sourceFailed = true;
      if (a.err && a.nothingReceived && replayable) continue;  // stale pooled connection
      break;
    }
    if (a.err) co_return *a.err;

    a.resp->impl.pool = pool_;
    a.resp->impl.x = x;
    x->conn = a.resp->impl.conn;
    std::unique_ptr<ClientResponse> resp = std::move(a.resp);
    auto& impl = *resp->impl_;
    resp->status = impl.parser->status;
    resp->header = std::move(impl.parser->fields);
    if (auto cl = impl.parser->content_length()) resp->contentLength = static_cast<int64_t>(*cl);
    if (impl.parser->is_done()) impl.release();

    const std::string& location = resp->header.get("Location");
    if (!isRedirect(resp->status) || location.empty()) {
      resp->url = std::move(req.url);
      co_return resp;
    }
    resp->url = req.url;
    auto next = resolveLocation(req.url, location);
    if (!next) co_return resp;  // not followable: the caller sees it
    auto to = parseOrigin(*next);
    if (!to) co_return resp;
    bool keep_method = resp->status == 307 || resp->status == 308;
    if (keep_method && req.body.kind == OutBody::Kind::Stream) co_return resp;  // the body is spent
    if (redirects >= limits_.maxRedirects) {
      co_return Error(req.method + " " + req.url + ": stopped after " + std::to_string(limits_.maxRedirects) +
                      " redirects");
    }
    impl.ownsExchange = false;
    (void)co_await resp->readAll(kRedirectDrain);
    bool drop_body = !keep_method && req.method != "GET" && req.method != "HEAD";
    if (drop_body) {
      req.method = "GET";
      req.body = OutBody::none();
    }
    stripForRedirect(req.header, drop_body, to->site->key != origin.site->key);
    origin = std::move(*to);
    req.url = std::move(*next);
  }
}

}  // namespace vorn::net
