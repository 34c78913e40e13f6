// Request, headers and response writer shared by the server, the router, the
// upstream client and the node's handlers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/metrics.h"

namespace vorn::net {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;

// "content-type" -> "Content-Type"
std::string canonicalHeaderKey(std::string_view key);

// ASCII case-insensitive equality; inline, as header handling calls it for
// every field of every message.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    char lx = static_cast<char>(x | 0x20);
    if (lx != static_cast<char>(y | 0x20) || lx < 'a' || lx > 'z') return false;
  }
  return true;
}

// Appends "key: value\r\n" to a message head. A line break in the value
// would start a field of its own, so it is sent as a space.
void appendField(std::string& out, std::string_view key, std::string_view value);

// Header fields in arrival order, keys in canonical form.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // First value, or an empty text; the reference lives as long as the fields.
  const std::string& get(std::string_view key) const;
  const std::string* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  std::vector<std::string> values(std::string_view key) const;
  void set(std::string_view key, std::string value);
  void add(std::string_view key, std::string value);
  // add for a key already in canonical form (taken from other Headers).
  void addCanonical(std::string_view key, std::string value) { entries_.emplace_back(key, std::move(value)); }
  // Room for n fields: a parsed head adds them one by one.
  void reserve(size_t n) { entries_.reserve(n); }
  // Hands the fields over, leaving none; assign takes such a list (keys
  // already canonical).
  std::vector<Entry> release() { return std::move(entries_); }
  void assign(std::vector<Entry>&& entries) { entries_ = std::move(entries); }
  void del(std::string_view key);
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Source of a request body; readSome returns 0 at the end.
// The slowest a transfer may go while it holds something scarce (an
// upstream connection): after `grace`, at least bytesPerSecond on average
// since the floor was set, or the caller's connection is cut.
struct RateFloor {
  size_t bytesPerSecond = 16 * 1024;
  std::chrono::milliseconds grace{5000};
  // The moment by which `done` bytes must have moved.
  std::chrono::steady_clock::time_point due(std::chrono::steady_clock::time_point since, uint64_t done) const {
    return since + grace + std::chrono::microseconds(done * 1000000 / bytesPerSecond);
  }
};

class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual awaitable<Result<size_t>> readSome(char* buf, size_t cap) = 0;
  // From now on the rest of the body must come at least this fast.
  virtual void requireRate(const RateFloor&) {}
};

struct Request {
  std::string method;
  std::string uri;        // as the client sent it: escaped path plus "?query"
  std::string rawPath;   // escaped path
  std::string path;       // percent-decoded path
  std::string rawQuery;  // without "?"
  Headers header;
  std::string host;         // Host header
  std::string remoteAddr;  // "ip:port" of the peer
  int64_t contentLength = 0;  // -1 when unknown (chunked)
  BodySource* body = nullptr;  // null: no body
  std::map<std::string, std::string, std::less<>> params;  // {name} values
  // The signed-in user a guard attached; typed by the node (see auth.h).
  std::shared_ptr<const void> user;
  // The group of the route that serves it (set by the router).
  metrics::Route routeGroup = metrics::Route::Static;

  // Emitted when the client goes away while the request is served; bind it to
  // upstream work so that work is abandoned.
  std::shared_ptr<asio::cancellation_signal> gone;
  std::shared_ptr<bool> goneFlag;  // set with gone (see watchGone)
  bool clientGone() const { return goneFlag && *goneFlag; }
  // Gives the request a fresh signal and flag, in one allocation.
  void watchGone();
  // Ready for the next request of a connection: what the last one's
  // handling attached goes, the texts keep their room for the next head.
  void reuse();

  std::string pathValue(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
  // First value of a query key (decoded), or "".
  std::string queryValue(std::string_view key) const;

  // Reads the body; at most limit bytes are kept (the rest is left unread).
  // Sets *truncated when more bytes followed.
  awaitable<Result<std::string>> readBody(size_t limit, bool* truncated = nullptr);
};

// How handlers answer. The head goes out with the first write (or when the
// handler returns); a body is framed by Content-Length when its size is known
// and chunked otherwise.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // The first call fixes the status; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Returns false when the bytes could not be delivered (client gone).
  virtual awaitable<bool> write(std::string_view data) = 0;
  // write's result when it needs no waiting; none: call write.
  virtual std::optional<bool> tryWrite(std::string_view) { return std::nullopt; }
  // Sends what is buffered now (streaming replies).
  virtual awaitable<bool> flush() { co_return true; }
  // The reply failed after its status: end it without completing the body,
  // so the client can tell it is cut off. Nothing may be written after.
  virtual void abort() {}
  // Status sent or fixed so far, 0 when none.
  virtual int status() const = 0;
  // From now on the caller must take the body at least this fast.
  virtual void requireRate(const RateFloor&) {}
};

using Handler = std::function<awaitable<void>(Request&, ResponseWriter&)>;

// Collects a whole reply in memory (one request's life): status 200 until
// set; as on a live connection, the first writeHeader (or write) fixes it.
// The body is unbounded.
class BufferWriter final : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void writeHeader(int status) override {
    if (fixed_) return;
    fixed_ = true;
    status_ = status;
  }
  awaitable<bool> write(std::string_view data) override {
    fixed_ = true;
    body_.append(data);
    co_return true;
  }
  std::optional<bool> tryWrite(std::string_view data) override {
    fixed_ = true;
    body_.append(data);
    return true;
  }
  int status() const override { return status_; }
  const std::string& body() const { return body_; }
  std::string& body() { return body_; }
  const Headers& headers() const { return header_; }

 private:
  Headers header_;
  int status_ = 200;
  bool fixed_ = false;
  std::string body_;
};

// "Not Found" for 404 etc.; "" for unknown codes.
std::string_view statusText(int code);

}  // namespace vorn::net
