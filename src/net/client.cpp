#include "net/client.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <charconv>
#include <deque>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/text.h"
#include "net/internal/head_parser.h"
#include "net/internal/parse_io.h"
#include "net/internal/send_now.h"

namespace vorn::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr size_t kIOChunk = 64 * 1024;
// A TLS request up to this size goes out in one write before the reply is
// read; the socket takes it whole, so an upstream that stops reading early
// cannot hold it. A larger one is sent while the reply is watched for.
constexpr size_t kTlsOneWrite = 16 * 1024;
// A redirect's own body is read and dropped up to this size so its
// connection can be reused; a larger one closes the connection.
constexpr size_t kRedirectDrain = 64 * 1024;
// Below this idle time a pooled connection is not probed for a request that
// can be sent again; no upstream closes connections that fast.
constexpr auto kProbeAfterIdle = std::chrono::seconds(1);

// Where a connection goes: shared by every request to that origin.
struct Site {
  bool tls = false;
  std::string host;         // name or address, without brackets
  std::string port;
  std::string hostHeader;  // "name[:port]"
  std::string key;          // pool key "scheme://host:port"
  // When host is an IP address: where to connect, with no lookup.
  std::optional<tcp::endpoint> endpoint;
};

struct Origin {
  std::shared_ptr<const Site> site;
  std::string target;  // "/path?query"
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Path and query characters a URI allows, escapes well formed; no fragment.
bool plainTarget(std::string_view t) {
  static const auto kAllowed = [] {
    std::array<bool, 256> a{};
    for (int c = 'a'; c <= 'z'; ++c) a[static_cast<size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) a[static_cast<size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) a[static_cast<size_t>(c)] = true;
    for (char c : std::string_view("-._~!$&'()*+,;=:@/?")) a[static_cast<unsigned char>(c)] = true;
    return a;
  }();
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (kAllowed[c]) continue;
    if (c != '%' || i + 2 >= t.size() || !isHex(t[i + 1]) || !isHex(t[i + 2])) return false;
    i += 2;
  }
  return true;
}

Result<Origin> parseOriginSlow(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error("parse \"" + std::string(url) + "\": invalid URL");
  std::string scheme = text::lower(u->scheme());
  if (scheme != "http" && scheme != "https") return Error("unsupported protocol scheme \"" + scheme + "\"");
  auto site = std::make_shared<Site>();
  Site& o = *site;
  o.tls = scheme == "https";
  o.host = text::lower(u->host_address());
  if (o.host.empty()) return Error("no Host in request URL");
  std::string def = o.tls ? "443" : "80";
  o.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : def;
  bool v6 = u->host_type() == boost::urls::host_type::ipv6;
  std::string h = v6 ? "[" + o.host + "]" : o.host;
  o.hostHeader = o.port == def ? h : h + ":" + o.port;
  o.key = scheme + "://" + h + ":" + o.port;
  unsigned port = 0;
  auto [end, perr] = std::from_chars(o.port.data(), o.port.data() + o.port.size(), port);
  error_code aec;
  auto addr = asio::ip::make_address(o.host, aec);
  if (!aec && perr == std::errc() && end == o.port.data() + o.port.size() && port <= 65535) {
    o.endpoint.emplace(addr, static_cast<uint16_t>(port));
  }
  Origin out;
  out.site = std::move(site);
  out.target = std::string(u->encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u->has_query()) {
    out.target.push_back('?');
    out.target += u->encoded_query();
  }
  return out;
}

// Calls to one upstream share their scheme and authority: the last one
// parsed on this thread is reused when only the path and query differ.
Result<Origin> parseOrigin(std::string_view url) {
  thread_local std::string last_prefix;  // "scheme://authority"
  thread_local std::shared_ptr<const Site> last_site;
  auto ends_authority = [](char c) { return c == '/' || c == '?' || c == '#'; };
  if (last_site && text::hasPrefix(url, last_prefix) &&
      (url.size() == last_prefix.size() || ends_authority(url[last_prefix.size()]))) {
    std::string_view rest = url.substr(last_prefix.size());
    if (plainTarget(rest)) {
      Origin o;
      o.site = last_site;
      if (rest.empty() || rest.front() == '?') o.target = "/";
      o.target += rest;
      return o;
    }
  }
  auto o = parseOriginSlow(url);
  size_t scheme_end = url.find("://");
  if (o && scheme_end != std::string_view::npos) {
    size_t auth_end = scheme_end + 3;
    while (auth_end < url.size() && !ends_authority(url[auth_end])) ++auth_end;
    last_prefix.assign(url.substr(0, auth_end));
    last_site = o->site;
  }
  return o;
}

bool isToken(std::string_view s) {
  static const auto kTokenChar = [] {
    std::array<bool, 256> t{};
    for (int c = 0x21; c < 0x7f; ++c) t[static_cast<size_t>(c)] = true;
    for (char c : std::string_view("\"(),/:;<=>?@[\\]{}")) t[static_cast<unsigned char>(c)] = false;
    return t;
  }();
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!kTokenChar[c]) return false;
  return true;
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Methods that may be sent again when a pooled connection turns out stale.
bool idempotent(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

bool expectsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

const void* loopOf(const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); }

bool isRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::string errorText(const error_code& ec) {
  if (ec == http::error::partial_message || ec == asio::error::eof || ec == http::error::end_of_stream)
    return "unexpected EOF";
  return ec.message();
}

}  // namespace

// One upstream connection, used by one exchange at a time.
struct Conn {
  // The parser reads as much as the buffer has room for: a small buffer
  // would mean one system call per few hundred bytes of a large body.
  Conn(tcp::socket s, std::string k, const void* l) : key(std::move(k)), loop(l), plain(std::move(s)) {
    buf.reserve(kIOChunk);
  }
  std::string key;
  const void* loop;
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buf;
  ReadyReader rd;  // reads of a plain connection
  std::string head;  // the request head being sent
  Clock::time_point idleSince;

  tcp::socket& sock() { return tls ? tls->next_layer() : *plain; }
  void close() {
    error_code ec;
    sock().close(ec);
  }
  template <class F>
  auto io(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }
  template <class Parser>
  awaitable<error_code> parseHeader(Parser& p) {
    if (tls) return net::parseHeader(*tls, buf, p);
    return net::parseHeader(rd, buf, p);
  }
  template <class Parser>
  awaitable<error_code> parseSome(Parser& p) {
    if (tls) return net::parseSome(*tls, buf, p);
    return net::parseSome(rd, buf, p);
  }
  // An idle connection must have nothing to read: data or end-of-file means
  // the upstream closed it (or broke the protocol).
  bool idleAndOpen() {
    if (!sock().is_open()) return false;
    char b;
    ssize_t r = ::recv(sock().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

struct Client::Pool : std::enable_shared_from_this<Client::Pool> {
  Pool(const ClientLimits& l) : limits(l), tlsCtx(ssl::context::tls_client) {
    tlsCtx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    SSL_CTX_set_min_proto_version(tlsCtx.native_handle(), TLS1_2_VERSION);
    error_code ec;
    tlsCtx.set_default_verify_paths(ec);
    if (!limits.extraCaPem.empty()) tlsCtx.add_certificate_authority(asio::buffer(limits.extraCaPem), ec);
    tlsCtx.set_verify_mode(ssl::verify_peer);
  }

  struct Queue {
    std::deque<std::shared_ptr<Conn>> conns;  // newest at the back
    std::atomic<size_t>* hostIdle = nullptr;  // idle to this origin, all loops
  };
  // The idle connections of one event loop. Only that loop touches them, so
  // the loops share no lock when they take or return a connection; the
  // limits are counted across loops.
  struct Loop {
    explicit Loop(asio::any_io_executor ex) : reaper(std::move(ex)) {}
    std::unordered_map<std::string, Queue> queues;
    asio::steady_timer reaper;
    bool reaperArmed = false;  // false only while the loop has nothing idle
  };

  ClientLimits limits;
  ssl::context tlsCtx;
  std::mutex mu;  // the two maps: only looked up when a loop or origin is new
  std::unordered_map<const void*, std::unique_ptr<Loop>> loops;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<size_t>>> hostIdle;
  std::atomic<size_t> idleTotal{0};
  std::atomic<uint64_t> opened{0};
  std::atomic<uint64_t> reused{0};
  static inline std::atomic<uint64_t> nextId{1};
  const uint64_t id = nextId.fetch_add(1, std::memory_order_relaxed);

  bool expired(const Conn& c, Clock::time_point now) const { return now - c.idleSince >= limits.idleTimeout; }

  // The current thread remembers the loops it found (pool ids are never
  // reused, so a dead pool's entry never matches).
  Loop& loopFor(const void* loop, const asio::any_io_executor& ex) {
    struct Seen {
      uint64_t pool = 0;
      const void* loop = nullptr;
      Loop* found = nullptr;
    };
    thread_local std::array<Seen, 4> seen;
    thread_local unsigned next = 0;
    for (auto& s : seen)
      if (s.pool == id && s.loop == loop) return *s.found;
    std::lock_guard lk(mu);
    auto& l = loops[loop];
    if (!l) l = std::make_unique<Loop>(ex);
    seen[next++ % seen.size()] = {id, loop, l.get()};
    return *l;
  }

  Queue& queue(Loop& l, const std::string& key) {
    Queue& q = l.queues[key];
    if (!q.hostIdle) {
      std::lock_guard lk(mu);
      auto& n = hostIdle[key];
      if (!n) n = std::make_unique<std::atomic<size_t>>(0);
      q.hostIdle = n.get();
    }
    return q;
  }

  static bool reserve(std::atomic<size_t>& n, size_t max) {
    size_t v = n.load(std::memory_order_relaxed);
    while (v < max)
      if (n.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) return true;
    return false;
  }

  // probe: check that the upstream has not closed the connection, needed
  // when a failed send could not be repeated safely. A connection idle for a
  // while is always checked: the upstream may have answered it (a 408) before
  // closing, and that reply must not pass for the next request's.
  std::shared_ptr<Conn> take(const asio::any_io_executor& ex, const std::string& key, bool probe) {
    Loop& l = loopFor(loopOf(ex), ex);
    auto it = l.queues.find(key);
    if (it == l.queues.end()) return nullptr;
    auto& q = it->second;
    auto now = Clock::now();
    while (!q.conns.empty()) {
      auto c = std::move(q.conns.back());
      q.conns.pop_back();
      q.hostIdle->fetch_sub(1, std::memory_order_relaxed);
      idleTotal.fetch_sub(1, std::memory_order_relaxed);
      // The loop reported the connection readable while it sat idle: the
      // upstream closed it or sent something unasked.
      bool check = probe || now - c->idleSince >= kProbeAfterIdle || (c->rd.bound() && c->rd.mayHaveData());
      if (expired(*c, now) || (check && !c->idleAndOpen())) {
        c->close();
        continue;
      }
      ++reused;
      return c;
    }
    // An emptied queue stays: the connection comes back when its call ends.
    // The reaper drops queues left empty.
    return nullptr;
  }

  // On the connection's loop.
  void put(std::shared_ptr<Conn> c) {
    Loop& l = loopFor(c->loop, c->sock().get_executor());
    Queue& q = queue(l, c->key);
    if (limits.maxIdle == 0 || !reserve(*q.hostIdle, limits.maxIdlePerHost)) {
      c->close();
      return;
    }
    // All loops together are full: make room by closing this loop's oldest
    // idle connection, whose place in the count the new one takes.
    if (!reserve(idleTotal, limits.maxIdle) && !evictOldest(l)) {
      q.hostIdle->fetch_sub(1, std::memory_order_relaxed);
      c->close();
      return;
    }
    c->idleSince = Clock::now();
    q.conns.push_back(std::move(c));
    if (!l.reaperArmed) armReaper(l, q.conns.back()->idleSince);
  }

  // Leaves its place in idleTotal to the caller.
  bool evictOldest(Loop& l) {
    Queue* oldest = nullptr;
    for (auto& [k, q] : l.queues)
      if (!q.conns.empty() && (!oldest || q.conns.front()->idleSince < oldest->conns.front()->idleSince))
        oldest = &q;
    if (!oldest) return false;
    oldest->conns.front()->close();
    oldest->conns.pop_front();
    oldest->hostIdle->fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  void armReaper(Loop& l, Clock::time_point first) {
    l.reaperArmed = true;
    l.reaper.expires_at(first + limits.idleTimeout);
    l.reaper.async_wait([w = weak_from_this(), &l](error_code ec) {
      if (ec) return;
      if (auto p = w.lock()) p->reap(l);
    });
  }

  void reap(Loop& l) {
    l.reaperArmed = false;
    auto now = Clock::now();
    Clock::time_point first = Clock::time_point::max();
    for (auto it = l.queues.begin(); it != l.queues.end();) {
      auto& q = it->second;
      while (!q.conns.empty() && expired(*q.conns.front(), now)) {
        q.conns.front()->close();
        q.conns.pop_front();
        q.hostIdle->fetch_sub(1, std::memory_order_relaxed);
        idleTotal.fetch_sub(1, std::memory_order_relaxed);
      }
      if (q.conns.empty()) {
        it = l.queues.erase(it);
      } else {
        first = std::min(first, q.conns.front()->idleSince);
        ++it;
      }
    }
    if (first != Clock::time_point::max()) armReaper(l, first);
  }

  // When no loop runs any more.
  void closeAll() {
    std::lock_guard lk(mu);
    for (auto& [p, l] : loops) {
      for (auto& [k, q] : l->queues)
        for (auto& c : q.conns) c->close();
      l->queues.clear();
      l->reaper.cancel();
      l->reaperArmed = false;
    }
    for (auto& [k, n] : hostIdle) n->store(0);
    idleTotal = 0;
  }
};

namespace {

struct Exchange;

// The deadlines of the calls running on one execution context (an event
// loop), checked by one timer every kExchangeSweep while any call runs:
// arming and cancelling a timer per call cost about as much as a fifth of
// the call's relay. A call ends at most kExchangeSweep past its limit.
constexpr std::chrono::milliseconds kExchangeSweep{250};

class ExchangeSweep final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ExchangeSweep(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ~ExchangeSweep() override { generation.fetch_add(1, std::memory_order_relaxed); }

  // The sweep of ctx. Looking a service up takes the context's registry
  // lock, so each thread remembers the last one it found until any sweep
  // goes away (a later context may reuse the address).
  static ExchangeSweep& of(asio::execution_context& ctx) {
    thread_local asio::execution_context* last_ctx = nullptr;
    thread_local ExchangeSweep* last = nullptr;
    thread_local uint64_t last_gen = 0;
    uint64_t gen = generation.load(std::memory_order_relaxed);
    if (&ctx != last_ctx || gen != last_gen) {
      last = &asio::use_service<ExchangeSweep>(ctx);
      last_ctx = &ctx;
      last_gen = gen;
    }
    return *last;
  }

  void add(Exchange& x, const asio::any_io_executor& ex);
  void remove(Exchange& x);

 private:
  // The timer goes here, not in the destructor: its own service was made
  // after this one, so it is destroyed first.
  void shutdown() override {
    std::lock_guard lk(mu_);
    live_.clear();
    ++gen_;
    armed_ = false;
    timer_.reset();
  }
  void arm(const asio::any_io_executor* ex);  // under mu_
  void tick(uint64_t gen);

  static inline std::atomic<uint64_t> generation{0};

  std::mutex mu_;
  std::vector<Exchange*> live_;
  std::optional<asio::steady_timer> timer_;
  uint64_t gen_ = 0;  // of the wait that counts; older ones do nothing
  bool armed_ = false;
};

asio::execution_context::id ExchangeSweep::id;

// The life of one call: its deadline and the caller's cancellation. Both
// act on the caller's executor, where the call's I/O runs too.
struct Exchange : std::enable_shared_from_this<Exchange> {
  enum class Stop { None, Timeout, Cancelled };

  explicit Exchange(asio::any_io_executor ex)
      : ex(std::move(ex)), sweep(&ExchangeSweep::of(asio::query(this->ex, asio::execution::context))) {}
  ~Exchange() { end(); }

  asio::any_io_executor ex;
  ExchangeSweep* sweep;
  Clock::time_point deadline = Clock::time_point::max();
  size_t slot = SIZE_MAX;  // index in the sweep's list while registered
  CancelToken cancel;
  bool watching = false;
  std::shared_ptr<Conn> conn;  // the connection in use, closed on a stop
  tcp::resolver* resolver = nullptr;
  Stop stop = Stop::None;

  void start(std::chrono::milliseconds limit, CancelToken ct) {
    cancel = std::move(ct);
    deadline = Clock::now() + limit;
    sweep->add(*this, ex);
    if (cancel.signal) {
      watching = true;
      cancel.signal->slot().assign([w = weak_from_this()](asio::cancellation_type) {
        if (auto s = w.lock()) s->halt(Stop::Cancelled);
      });
    }
  }

  void halt(Stop why) {
    if (stop != Stop::None) return;
    stop = why;
    if (resolver) resolver->cancel();
    if (conn) conn->close();
  }

  void end() {
    if (slot != SIZE_MAX) sweep->remove(*this);
    if (watching) {
      cancel.signal->slot().clear();
      watching = false;
    }
  }

  std::string why(const error_code& ec) const {
    if (stop == Stop::Timeout) return "timeout: no complete reply within the time limit";
    if (stop == Stop::Cancelled) return "context canceled";
    return errorText(ec);
  }
};

void ExchangeSweep::add(Exchange& x, const asio::any_io_executor& ex) {
  std::lock_guard lk(mu_);
  x.slot = live_.size();
  live_.push_back(&x);
  if (!armed_) arm(&ex);
}

void ExchangeSweep::remove(Exchange& x) {
  std::lock_guard lk(mu_);
  if (x.slot >= live_.size() || live_[x.slot] != &x) return;  // dropped at shutdown
  live_[x.slot] = live_.back();
  live_[x.slot]->slot = x.slot;
  live_.pop_back();
  x.slot = SIZE_MAX;
  if (live_.empty() && armed_) {
    // Nothing left to watch: the context may run out of work.
    armed_ = false;
    ++gen_;
    timer_->cancel();
  }
}

void ExchangeSweep::arm(const asio::any_io_executor* ex) {
  if (!timer_) timer_.emplace(*ex);
  armed_ = true;
  uint64_t g = ++gen_;
  timer_->expires_after(kExchangeSweep);
  timer_->async_wait([this, g](error_code ec) {
    if (!ec) tick(g);
  });
}

void ExchangeSweep::tick(uint64_t gen) {
  std::lock_guard lk(mu_);
  if (gen != gen_) return;
  armed_ = false;
  auto now = Clock::now();
  // halt() only closes sockets and cancels lookups: their handlers run
  // later, so the list does not change under this loop.
  for (Exchange* x : live_)
    if (x->deadline <= now) x->halt(Exchange::Stop::Timeout);
  if (!live_.empty()) arm(nullptr);
}

}  // namespace

struct ClientResponse::Impl {
  std::shared_ptr<Client::Pool> pool;
  std::shared_ptr<Exchange> x;
  std::shared_ptr<Conn> conn;
  std::optional<HeadParser<false>> parser;  // in place: one allocation less per call
  std::string method;  // for error texts, with the response's url
  bool done = false;
  bool ownsExchange = true;
  bool noReuse = false;  // the request did not go out whole

  ~Impl() {
    if (conn) conn->close();
    if (x && x->conn == conn) x->conn = nullptr;
    if (ownsExchange && x) x->end();
  }

  // The body is complete: the connection goes back to the pool when the
  // upstream keeps it open and nothing stopped the call.
  void release() {
    done = true;
    if (!conn) return;
    bool reusable = !noReuse && parser->keep_alive() && conn->buf.size() == 0 && x->stop == Exchange::Stop::None &&
                    conn->sock().is_open();
    if (x->conn == conn) x->conn = nullptr;
    auto c = std::move(conn);
    conn = nullptr;
    if (reusable) {
      pool->put(std::move(c));
    } else {
      c->close();
    }
  }

  void abandon() {
    done = true;
    if (conn) conn->close();
    if (x->conn == conn) x->conn = nullptr;
    conn = nullptr;
  }
};

namespace {
// A body that runs until the connection ends has no end marker to miss: an
// upstream closing with a reset (as one does that stopped reading our
// request) ends it as a close would, and what came is the reply.
error_code endOfBody(error_code ec, HeadParser<false>& p) {
  if (ec != asio::error::connection_reset || !p.need_eof() || !p.is_header_done()) return ec;
  error_code e;
  p.put_eof(e);
  return e;
}
}  // namespace

ClientResponse::ClientResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientResponse::~ClientResponse() = default;

std::optional<Result<size_t>> ClientResponse::tryRead(char* buf, size_t cap) {
  Impl& m = *impl_;
  if (m.done || cap == 0) return Result<size_t>(size_t{0});
  if (m.parser->is_done()) {
    m.release();
    return Result<size_t>(size_t{0});
  }
  m.parser->bodyData = buf;
  m.parser->bodySize = cap;
  auto ec = detail::feed(m.conn->buf, *m.parser);
  size_t got = cap - m.parser->bodySize;
  if (ec == http::error::need_more) {
    if (got == 0) return std::nullopt;
    ec = {};
  }
  if (ec == http::error::need_buffer) ec = {};
  ec = endOfBody(ec, *m.parser);
  if (!ec && m.x->stop != Exchange::Stop::None) ec = asio::error::operation_aborted;
  if (ec) {
    m.abandon();
    return Result<size_t>(Error(m.method + " " + url + ": reading body: " + m.x->why(ec)));
  }
  if (m.parser->is_done()) m.release();
  if (got > 0 || m.done) return Result<size_t>(got);
  return std::nullopt;
}

awaitable<Result<size_t>> ClientResponse::readSome(char* buf, size_t cap) {
  if (auto r = tryRead(buf, cap)) co_return std::move(*r);
  Impl& m = *impl_;
  while (true) {
    m.parser->bodyData = buf;
    m.parser->bodySize = cap;
    auto conn = m.conn;
    // A small body comes with the head: what is buffered needs no read.
    auto ec = detail::feed(conn->buf, *m.parser);
    if (ec == http::error::need_more) ec = co_await conn->parseSome(*m.parser);
    if (ec == http::error::need_buffer) ec = {};
    ec = endOfBody(ec, *m.parser);
    size_t got = cap - m.parser->bodySize;
    if (!ec && m.x->stop != Exchange::Stop::None) ec = asio::error::operation_aborted;
    if (ec) {
      m.abandon();
      co_return Error(m.method + " " + url + ": reading body: " + m.x->why(ec));
    }
    if (m.parser->is_done()) m.release();
    if (got > 0 || m.done) co_return got;
  }
}

awaitable<Result<std::string>> ClientResponse::readAll(size_t limit) {
  std::string out;
  size_t cap = std::max<size_t>(1, std::min(limit, kIOChunk));
  auto chunk = std::make_unique_for_overwrite<char[]>(cap);
  while (out.size() < limit) {
    auto r = co_await readSome(chunk.get(), std::min(cap, limit - out.size()));
    if (!r) co_return r.error();
    if (*r == 0) co_return out;
    out.append(chunk.get(), *r);
  }
  co_return out;
}

Client::Client(asio::any_io_executor, ClientLimits limits)
    : pool_(std::make_shared<Pool>(limits)), limits_(std::move(limits)) {}

Client::~Client() { pool_->closeAll(); }

Client::Stats Client::stats() const { return {pool_->idleTotal.load(), pool_->opened.load(), pool_->reused.load()}; }

namespace {

struct Attempt {
  std::unique_ptr<ClientResponse::Impl> resp;
  std::optional<Error> err;
  bool nothingReceived = false;  // a stale pooled connection, safe to retry
  bool sourceFailed = false;
};

// Into h, the connection's head buffer (its room is kept between calls).
void requestHead(std::string& h, const ClientRequest& req, const Origin& o) {
  if (h.capacity() > 16384) std::string().swap(h);  // a rare huge head is not kept
  h.clear();
  h.reserve(512);
  h += req.method;
  h += ' ';
  h += o.target;
  h.append(" HTTP/1.1\r\n");
  appendField(h, "Host", o.site->hostHeader);
  for (const auto& [k, v] : req.header) {
    if (!isToken(k) || iequals(k, "Host") || iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding") ||
        iequals(k, "Connection")) {
      continue;
    }
    appendField(h, k, v);
  }
  const OutBody& b = req.body;
  if (b.kind == OutBody::Kind::Bytes) {
    if (!b.bytes.empty() || expectsBody(req.method)) h += "Content-Length: " + std::to_string(b.bytes.size()) + "\r\n";
  } else if (b.kind == OutBody::Kind::Stream) {
    h += b.length >= 0 ? "Content-Length: " + std::to_string(b.length) + "\r\n" : "Transfer-Encoding: chunked\r\n";
  } else if (expectsBody(req.method)) {
    h += "Content-Length: 0\r\n";
  }
  h += "\r\n";
}

// Copies a streamed request body to the connection, framing it.
awaitable<std::optional<std::string>> sendStream(Conn& c, const OutBody& b, bool* sourceFailed) {
  auto storage = std::make_unique_for_overwrite<char[]>(kIOChunk);
  std::span<char> buf(storage.get(), kIOChunk);
  int64_t sent = 0;
  bool chunked = b.length < 0;
  while (true) {
    size_t want = buf.size();
    if (!chunked) want = static_cast<size_t>(std::min<int64_t>(want, b.length - sent));
    size_t n = 0;
    if (want > 0) {
      auto r = co_await b.source->readSome(buf.data(), want);
      if (!r) {
        *sourceFailed = true;
        co_return "reading request body: " + r.error().text();
      }
      n = *r;
    }
    if (n == 0) {
      if (!chunked && sent != b.length) {
        *sourceFailed = true;
        co_return std::string("reading request body: unexpected EOF");
      }
      if (chunked) {
        auto [ec, m] = co_await c.io(
            [&](auto& s) { return asio::async_write(s, asio::buffer("0\r\n\r\n", 5), tuple_awaitable); });
        if (ec) co_return "writing request: " + ec.message();
      }
      co_return std::nullopt;
    }
    sent += static_cast<int64_t>(n);
    error_code ec;
    if (chunked) {
      char line[32];
      int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
      std::array<asio::const_buffer, 3> bufs{asio::buffer(line, static_cast<size_t>(len)), asio::buffer(buf.data(), n),
                                             asio::buffer("\r\n", 2)};
      auto [e, m] = co_await c.io([&](auto& s) { return asio::async_write(s, bufs, tuple_awaitable); });
      ec = e;
    } else {
      auto [e, m] = co_await c.io([&](auto& s) { return asio::async_write(s, asio::buffer(buf.data(), n), tuple_awaitable); });
      ec = e;
    }
    if (ec) co_return "writing request: " + ec.message();
  }
}

}  // namespace

namespace {

awaitable<Result<std::shared_ptr<Conn>>> dial(Client::Pool& pool, Exchange& x, const Origin& o) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Conn>(tcp::socket(ex), o.site->key, loopOf(ex));
  error_code ec2;
  if (o.site->endpoint) {
    // An address needs no lookup, which would be a trip through the
    // resolver's thread and the system's address checks.
    x.conn = c;
    auto [e] = co_await c->sock().async_connect(*o.site->endpoint, tuple_awaitable);
    ec2 = e;
  } else {
    tcp::resolver res(ex);
    x.resolver = &res;
    auto [ec, results] = co_await res.async_resolve(o.site->host, o.site->port, tuple_awaitable);
    x.resolver = nullptr;
    if (!ec && x.stop != Exchange::Stop::None) ec = asio::error::operation_aborted;
    if (ec) co_return Error("dial tcp: lookup " + o.site->host + ": " + x.why(ec));
    x.conn = c;
    auto [e, ep] = co_await asio::async_connect(c->sock(), results, tuple_awaitable);
    ec2 = e;
  }
  if (!ec2 && x.stop != Exchange::Stop::None) ec2 = asio::error::operation_aborted;
  if (ec2) co_return Error("dial tcp " + o.site->hostHeader + ": connect: " + x.why(ec2));
  ++pool.opened;
  error_code ignore;
  c->sock().set_option(tcp::no_delay(true), ignore);
  if (!o.site->tls) {
    c->rd.bind(*c->plain, c);
    co_return c;
  }

  tcp::socket s = std::move(*c->plain);
  c->plain.reset();
  c->tls.emplace(std::move(s), pool.tlsCtx);
  if (!isIpLiteral(o.site->host)) SSL_set_tlsext_host_name(c->tls->native_handle(), o.site->host.c_str());
  c->tls->set_verify_mode(ssl::verify_peer);
  c->tls->set_verify_callback(ssl::host_name_verification(o.site->host));
  auto [ec3] = co_await c->tls->async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (!ec3 && x.stop != Exchange::Stop::None) ec3 = asio::error::operation_aborted;
  if (ec3) {
    c->close();
    co_return Error("tls: handshake with " + o.site->hostHeader + ": " + x.why(ec3));
  }
  co_return c;
}

// Reads the reply's head into impl's parser, passing over interim replies.
awaitable<error_code> readHead(Conn& c, ClientResponse::Impl& impl, size_t header_limit, bool head_request) {
  while (true) {
    HeadParser<false>& parser = *impl.parser;
    parser.header_limit(static_cast<std::uint32_t>(header_limit));
    parser.body_limit(boost::none);
    if (head_request) parser.skip(true);
    auto ec = co_await c.parseHeader(parser);
    if (ec) co_return ec;
    int st = parser.status;
    if (st < 100 || st >= 200 || st == 101) co_return ec;
    impl.parser.emplace();  // interim reply: the real one follows
  }
}

// Sends what was not sent at once of the head and inline body, then a
// streamed body. An error text when it could not.
awaitable<std::optional<std::string>> sendRestOfRequest(Conn& c, std::array<asio::const_buffer, 2> bufs,
                                                           size_t sent, const OutBody& body, bool* sourceFailed) {
  error_code ec;
  if (c.tls) {
    auto [e, n] = co_await asio::async_write(*c.tls, bufs, tuple_awaitable);
    ec = e;
  } else if (sent < asio::buffer_size(bufs)) {
    ec = co_await writeRest(*c.plain, bufs, sent);
  }
  if (ec) co_return "writing request: " + errorText(ec);
  if (body.kind == OutBody::Kind::Stream) co_return co_await sendStream(c, body, sourceFailed);
  co_return std::nullopt;
}

awaitable<Attempt> roundTrip(Client::Pool& pool, Exchange& x, const ClientRequest& req, const Origin& o,
                              std::shared_ptr<Conn> c, bool reused) {
  Attempt a;
  auto fail = [&](std::string why) {
    c->close();
    a.err = Error(req.method + " " + req.url + ": " + why);
    return std::move(a);
  };
  x.conn = c;
  std::string& head = c->head;
  requestHead(head, req, o);
  std::string_view inline_body = req.body.kind == OutBody::Kind::Bytes ? std::string_view(req.body.bytes) : "";
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(inline_body)};
  size_t total = asio::buffer_size(bufs);
  bool streamed = req.body.kind == OutBody::Kind::Stream;
  auto impl = std::make_unique<ClientResponse::Impl>();
  impl->parser.emplace();
  const size_t header_limit = pool.limits.maxHeaderBytes;
  const bool head_request = req.method == "HEAD";

  error_code wec;
  size_t sent = 0;
  bool whole = false;  // the request is out (or, small over TLS, can be sent in one write)
  if (c->tls) {
    whole = !streamed && total <= kTlsOneWrite;
    if (whole) {
      auto [e, n] = co_await asio::async_write(*c->tls, bufs, tuple_awaitable);
      wec = e;
    }
  } else {
    sent = sendNow(*c->plain, bufs, wec);
    if (wec == asio::error::would_block) wec = {};
    whole = !wec && sent == total && !streamed;
  }
  std::optional<std::string> write_err;
  std::optional<error_code> head_ec;  // the head was read while the request was being sent
  if (!wec && x.stop != Exchange::Stop::None) wec = asio::error::operation_aborted;
  if (wec) {
    write_err = "writing request: " + x.why(wec);
  } else if (!whole) {
    // The rest goes out while the reply is watched for: an upstream may
    // answer (413, 431) before it has the whole request and stop reading,
    // and its reply must then go to the caller at once.
    using namespace asio::experimental::awaitable_operators;
    bool sourceFailed = false;
    auto r = co_await (sendRestOfRequest(*c, bufs, sent, req.body, &sourceFailed) ||
                       readHead(*c, *impl, header_limit, head_request));
    if (r.index() == 0) {
      write_err = std::get<0>(std::move(r));
      if (sourceFailed) {
        a.sourceFailed = true;
        co_return fail(*write_err);
      }
    } else {
      head_ec = std::get<1>(r);
      // Stopped part way: the connection is not reused.
      impl->noReuse = true;
    }
  }
  if (x.stop != Exchange::Stop::None) co_return fail(x.why({}));

  // Read the head even after a failed write: the upstream may have answered
  // early (413 and the like) before closing.
  auto ec = head_ec ? *head_ec : co_await readHead(*c, *impl, header_limit, head_request);
  if (!ec && x.stop != Exchange::Stop::None) ec = asio::error::operation_aborted;
  if (ec) {
    // Nothing came on a pooled connection: it was stale, and a request that
    // can be replayed is sent again on a fresh one.
    if (reused && x.stop == Exchange::Stop::None && c->buf.size() == 0 &&
        (ec == http::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::eof ||
         ec == asio::error::broken_pipe)) {
      a.nothingReceived = true;
    }
    if (write_err) co_return fail(*write_err);
    co_return fail("reading reply: " + x.why(ec));
  }
  if (impl->parser->status == 101) co_return fail("unexpected 101 Switching Protocols");
  impl->conn = std::move(c);
  impl->method = req.method;
  if (write_err) impl->noReuse = true;
  a.resp = std::move(impl);
  co_return a;
}

void stripBodyHeaders(Headers& h) {
  for (const char* k : {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"}) h.del(k);
}

// Credentials meant for one origin stay with it.
void stripCredentials(Headers& h) {
  for (const char* k : {"Authorization", "Proxy-Authorization", "Cookie", "X-Service-Key", "X-Node-Token"}) h.del(k);
}

std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*b, *ref, dest)) return std::nullopt;
  dest.remove_fragment();
  return std::string(dest.buffer());
}

}  // namespace

awaitable<Result<std::unique_ptr<ClientResponse>>> Client::send(ClientRequest req) {
  bool ignore = false;
  co_return co_await send(std::move(req), &ignore);
}

awaitable<Result<std::unique_ptr<ClientResponse>>> Client::send(ClientRequest req, bool* sourceFailed) {
  *sourceFailed = false;
  if (!isToken(req.method)) co_return Error("net/http: invalid method \"" + req.method + "\"");
  if (req.cancel.cancelled()) co_return Error(req.method + " " + req.url + ": context canceled");
  auto ex = co_await asio::this_coro::executor;
  auto x = std::make_shared<Exchange>(ex);
  x->start(limits_.exchangeTimeout, req.cancel);

  // A small body of known length is held so it can be sent again.
  if (req.body.kind == OutBody::Kind::Stream && req.body.length >= 0 &&
      static_cast<uint64_t>(req.body.length) <= limits_.replayBodyCap) {
    std::string held;
    held.resize(static_cast<size_t>(req.body.length));
    size_t got = 0;
    while (got < held.size()) {
      auto r = co_await req.body.source->readSome(held.data() + got, held.size() - got);
      if (!r || *r == 0) {
        *sourceFailed = true;
        co_return Error(req.method + " " + req.url + ": reading request body: " +
                        (r ? std::string("unexpected EOF") : r.error().text()));
      }
      got += *r;
    }
    req.body = OutBody::of(std::move(held));
  }

  for (int redirects = 0;; ++redirects) {
    auto origin = parseOrigin(req.url);
    if (!origin) co_return Error(req.method + " " + req.url + ": " + origin.error().text());
    bool replayable = req.body.kind != OutBody::Kind::Stream && idempotent(req.method);

    Attempt a;
    for (int attempt = 0;; ++attempt) {
      // A request that can be sent again learns of a stale connection by
      // failing on it; any other is only sent on one found still open.
      std::shared_ptr<Conn> c = attempt == 0 ? pool_->take(ex, origin->site->key, !replayable) : nullptr;
      bool reused = c != nullptr;
      if (!c) {
        auto d = co_await dial(*pool_, *x, *origin);
        if (!d) co_return Error(req.method + " " + req.url + ": " + d.error().text());
        c = std::move(*d);
      }
      a = co_await roundTrip(*pool_, *x, req, *origin, std::move(c), reused);
      x->conn = nullptr;
      if (a.sourceFailed) *sourceFailed = true;
      if (a.err && a.nothingReceived && replayable) continue;  // stale pooled connection
      break;
    }
    if (a.err) co_return *a.err;

    a.resp->pool = pool_;
    a.resp->x = x;
    x->conn = a.resp->conn;
    auto resp = std::make_unique<ClientResponse>(std::move(a.resp));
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
    if (!next || !parseOrigin(*next)) co_return resp;  // not followable: the caller sees it
    bool keep_method = resp->status == 307 || resp->status == 308;
    if (keep_method && req.body.kind == OutBody::Kind::Stream) co_return resp;  // the body is spent
    if (redirects >= limits_.maxRedirects) {
      co_return Error(req.method + " " + req.url + ": stopped after " + std::to_string(limits_.maxRedirects) +
                      " redirects");
    }
    impl.ownsExchange = false;
    (void)co_await resp->readAll(kRedirectDrain);
    if (!keep_method && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body = OutBody::none();
      stripBodyHeaders(req.header);
    }
    if (parseOrigin(*next)->site->key != origin->site->key) stripCredentials(req.header);
    req.url = std::move(*next);
  }
}

}  // namespace vorn::net
