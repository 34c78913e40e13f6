// HTTP/1.1 client for the node's upstreams: http:// and https:// origins, a
// keep-alive pool, redirects, a deadline per exchange, cancellation tied to
// the caller's request, and streamed bodies in both directions.
//
// Calls run on the caller's executor, which must be a single-threaded loop
// (as a server connection's is); pooled connections stay on their loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/http.h"

namespace vorn::net {

struct ClientLimits {
  size_t maxIdle = 100;
  size_t maxIdlePerHost = 50;
  std::chrono::seconds idleTimeout{90};
  // Connections open to one origin, all loops: an exchange beyond them
  // waits in line (first come, first served on its loop) for one to come
  // back, within its own time limit, instead of opening one that could not
  // be kept idle. 0: no limit.
  size_t maxConnsPerHost = 50;
  // Event loops sharing the client. Each opens at most its part of
  // maxConnsPerHost, so no loop's callers wait on connections another loop
  // holds (which could only be freed by closing them). 0: counted as loops
  // first use the client.
  size_t loops = 0;
  // One whole exchange: connecting, redirects, the request and the reply body.
  std::chrono::milliseconds exchangeTimeout{30000};
  int maxRedirects = 10;
  size_t maxHeaderBytes = 1 << 20;
  // Request bodies of known length up to this size are held in memory so a
  // stale pooled connection or a 307/308 can replay them.
  size_t replayBodyCap = 64 * 1024;
  // Extra trust anchors (PEM) on top of the system store; for tests.
  std::string extraCaPem;
};

// Ties an upstream call to the caller's connection: when that connection
// goes away the exchange is abandoned and its connection not pooled.
struct CancelToken {
  std::shared_ptr<asio::cancellation_signal> signal;
  std::shared_ptr<bool> flag;

  static CancelToken of(const Request& r) { return {r.gone, r.goneFlag}; }
  bool cancelled() const { return flag && *flag; }
};

// Body of an upstream request.
struct OutBody {
  enum class Kind { None, Bytes, Stream };
  Kind kind = Kind::None;
  std::string bytes;
  BodySource* source = nullptr;
  int64_t length = -1;  // stream length, -1 when unknown (sent chunked)

  static OutBody none() { return {}; }
  static OutBody of(std::string b) {
    OutBody o;
    o.kind = Kind::Bytes;
    o.bytes = std::move(b);
    return o;
  }
  static OutBody stream(BodySource& src, int64_t length) {
    OutBody o;
    o.kind = Kind::Stream;
    o.source = &src;
    o.length = length;
    return o;
  }
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  Headers header;   // Host, framing and Connection are the client's own
  OutBody body;
  CancelToken cancel;
};

// A reply whose body is read as it arrives. Destroying it before the end of
// the body closes the connection instead of pooling it.
class ClientResponse {
 public:
  struct Impl;
  virtual ~ClientResponse();
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;

  int status = 0;
  Headers header;
  int64_t contentLength = -1;  // declared length, -1 when none
  std::string url;              // after redirects

  // The next piece of the body; 0 at its end.
  awaitable<Result<size_t>> readSome(char* buf, size_t cap);
  // readSome's result when what is buffered gives it; none: call readSome.
  std::optional<Result<size_t>> tryRead(char* buf, size_t cap);
  // At most limit bytes of the body; the rest is left unread.
  awaitable<Result<std::string>> readAll(size_t limit);

 private:
  friend class Client;
  friend struct OwnedResponse;
  // Made with its Impl in one allocation (OwnedResponse), which holds it.
  explicit ClientResponse(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

class Client {
 public:
  // ex runs the pool's idle reaper.
  explicit Client(asio::any_io_executor ex, ClientLimits limits = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns once the reply's head has arrived (after
  // following redirects). An error means no reply came.
  awaitable<Result<std::unique_ptr<ClientResponse>>> send(ClientRequest req);
  // As above; *sourceFailed (when not null) tells whether reading a streamed
  // body failed.
  awaitable<Result<std::unique_ptr<ClientResponse>>> send(ClientRequest req, bool* sourceFailed);

  struct Stats {
    size_t idle = 0;       // connections in the pool now
    uint64_t opened = 0;   // connections ever opened
    uint64_t reused = 0;   // requests sent on a pooled connection
    size_t queued = 0;     // exchanges waiting for a connection now
    // Time spent waiting by exchanges that waited: a histogram over
    // metrics::kLatencyBounds (not cumulative, one more bucket above).
    static constexpr size_t kWaitBuckets = 13;
    std::array<uint64_t, kWaitBuckets> waitBuckets{};
    double waitSeconds = 0;
  };
  Stats stats() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
  ClientLimits limits_;
};

}  // namespace vorn::net
