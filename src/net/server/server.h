// HTTP/1.1 server: one coroutine per connection, keep-alive and pipelining,
// header/idle/write time-outs, graceful shutdown.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/loops.h"

namespace vorn::net {

template <bool isRequest>
class HeadParser;
class LiveWriter;

// All request heads being read at once may hold this much buffer; above
// it the largest unfinished ones are cut with 431.
inline constexpr size_t kHeadBudget = 64u << 20;

struct ServerLimits {
  std::chrono::seconds readHeaderTimeout{10};
  std::chrono::seconds writeTimeout{120};
  std::chrono::seconds idleTimeout{120};
  size_t maxHeaderBytes = (1u << 20) + 4096;
  size_t headBudget = kHeadBudget;
  // Unread request body drained after a reply so the connection can be reused.
  size_t maxDrainBytes = 256 * 1024;
  // Reply bytes held back so small replies get a Content-Length.
  size_t responseBuffer = 64 * 1024;
};

class Server {
 public:
  // All connections on one loop.
  Server(asio::io_context& ioc, uint16_t port, Handler handler, ServerLimits limits = {});
  // Connections spread over the loops; the acceptor runs on the main one.
  Server(Loops& loops, uint16_t port, Handler handler, ServerLimits limits = {});
  ~Server();

  // Binds all interfaces on the port. The error text reads like
  // "listen tcp :15557: bind: address already in use".
  Status listen();
  // Serves on a socket that is already listening (one the service manager
  // passed in) instead of binding; the server owns fd from here on.
  Status adopt(int fd);
  // Listen on this one IP literal instead of every interface (before listen).
  void bindHost(std::string host) { host_ = std::move(host); }
  uint16_t port() const { return port_; }

  // Accepts until shutdown; a failure other than the shutdown is returned.
  awaitable<Status> serve();

  // Stops accepting, closes idle connections and waits for the requests in
  // flight, for at most max_wait; then cuts what is left, waiting at most a
  // second more for it to end.
  awaitable<void> shutdown(std::chrono::milliseconds max_wait);

  size_t openConnections() const { return conns_.load(); }

  // Called on the connection's loop after each handler returns, with the
  // status (200 when none was set) and the time the handler took. Set
  // before serving; unset costs one branch per request.
  using Observer = std::function<void(const Request&, int status, std::chrono::nanoseconds took)>;
  void setObserver(Observer o) { observer_ = std::move(o); }

  struct Conn;
  struct Loop;

 private:
  // What a connection does after a step.
  enum class Next { Serve, Close, Linger };
  awaitable<void> session(std::shared_ptr<Conn> c);
  bool armForRequest(Conn& c, bool first);
  boost::system::error_code beginHead(Conn& c, HeadParser<true>& parser, bool fresh);
  awaitable<Next> readHead(Conn& c, HeadParser<true>& parser, boost::system::error_code ec);
  awaitable<boost::system::error_code> readHeadBytes(Conn& c, HeadParser<true>& parser);
  void chargeHead(Conn& c);
  void releaseHead(Conn& c);
  awaitable<bool> drainBody(Conn& c, HeadParser<true>& parser);
  awaitable<void> lingeringClose(Conn& c);
  void closeIdle(std::chrono::steady_clock::time_point began);
  void cutAll();

  uint16_t port_;
  std::string host_;
  Handler handler_;
  Observer observer_;
  ServerLimits limits_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<size_t> conns_{0};
  std::atomic<size_t> headBytes_{0};  // buffer held by heads being read
  std::atomic<bool> shuttingDown_{false};
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace vorn::net
