// The live connection's writer: holds a small reply back so it goes out
// whole with a Content-Length, streams a larger one (chunked on HTTP/1.1,
// to the close on HTTP/1.0), and sends without a trip through the loop
// when the socket has room.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "net/internal/send_now.h"
#include "net/server/internal/server_conn.h"

namespace vorn::net {

// The proxy in front terminated TLS: it says so in X-Forwarded-Proto.
inline bool cameOverHTTPS(const Request& r) {
  const std::string* p = r.header.find("X-Forwarded-Proto");
  if (p == nullptr) return false;
  std::string_view v = *p;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return iequals(v, "https");
}

inline bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// "Tue, 15 Dec 2026 04:30:26 GMT", cached per thread per second.
const std::string& httpDate();

class LiveWriter final : public ResponseWriter {
 public:
  LiveWriter(Server::Conn& c, Clock::time_point deadline, bool head_request, unsigned version, size_t buffer_cap)
      : c_(c), deadline_(deadline), headRequest_(head_request), version_(version), bufferCap_(buffer_cap),
        pending_(c.pending) {
    if (pending_.capacity() > 65536) std::string().swap(pending_);  // a rare large body is not kept
    pending_.clear();
  }

  Headers& header() override { return h_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  int status() const override { return status_; }
  // Kernel buffers take megabytes at once, so the floor is kept where it
  // shows: a send the socket had no room for must end in time for the rate.
  void requireRate(const RateFloor& f) override { floor_ = f; }

  // A body that stays held back needs no coroutine.
  std::optional<bool> tryWrite(std::string_view data) override;
  awaitable<bool> write(std::string_view data) override;
  awaitable<bool> flush() override;

  // finish's result when the reply could be completed without waiting (a
  // whole small reply usually is); none: call finish.
  std::optional<bool> tryFinish();
  // Completes the reply. False when the connection must close.
  awaitable<bool> finish();

  void abort() override {
    cut_ = true;
    closeAfter_ = true;
  }

  void setClose() { closeAfter_ = true; }
  // Strict-Transport-Security on this reply: only one that goes back over
  // HTTPS (a browser ignores it on plain HTTP, and must not learn it there).
  void setHSTS(bool on) { hsts_ = on; }

 private:
  // The reply head, in the connection's head buffer, which outlives the
  // send (reply_head.cpp). length >= 0: a Content-Length the writer adds
  // itself.
  const std::string& makeHead(int64_t length = -1);
  // The head goes out, framed for a body of unknown length, with what was
  // held back.
  awaitable<bool> startStream();
  // Body bytes after the head, in the reply's framing.
  awaitable<bool> sendBody(std::string_view data);
  awaitable<bool> send(std::string_view a, std::string_view b) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a), asio::buffer(b)};
    co_return co_await sendBuffers(bufs);
  }

  template <class Buffers>
  awaitable<bool> sendBuffers(const Buffers& bufs) {
    size_t sent = sendAtOnce(bufs);
    if (failed_) co_return false;
    if (sent == asio::buffer_size(bufs)) co_return true;
    co_return co_await sendRest(bufs, sent);
  }

  // The write deadline, or earlier for a caller that must keep a rate.
  Clock::time_point due(size_t waiting) const {
    if (!floor_) return deadline_;
    return std::min(deadline_, floor_->due(Clock::now(), waiting));
  }

  // What the socket takes now, without waiting (a write's usual case: all
  // of it). Sets failed_ on an error or past the deadline.
  template <class Buffers>
  size_t sendAtOnce(const Buffers& bufs) {
    if (Clock::now() >= deadline_) {
      failed_ = true;
      return 0;
    }
    boost::system::error_code ec;
    size_t sent = sendNow(c_.sock, bufs, ec);
    if (ec && ec != asio::error::would_block) failed_ = true;
    return sent;
  }

  template <class Buffers>
  awaitable<bool> sendRest(const Buffers& bufs, size_t sent) {
    c_.armAt(due(asio::buffer_size(bufs) - sent));
    auto ec = co_await writeRest(c_.sock, bufs, sent);
    // Waiting for the next bytes to send is bounded by the reply's deadline.
    if (floor_) c_.armAt(deadline_);
    if (ec) {
      failed_ = true;
      co_return false;
    }
    co_return true;
  }

  Server::Conn& c_;
  Clock::time_point deadline_;
  bool headRequest_;
  unsigned version_;
  size_t bufferCap_;
  Headers h_;
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  bool closeAfter_ = false;
  bool failed_ = false;
  bool cut_ = false;  // abort: the body ends short
  bool hsts_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::optional<std::array<asio::const_buffer, 2>> rest_;  // head and body, partly sent
  size_t restSent_ = 0;
  std::string& pending_;  // the body held back so far, in the connection's buffer
  std::optional<RateFloor> floor_;
};

}  // namespace vorn::net
