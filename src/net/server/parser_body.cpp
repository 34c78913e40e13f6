/*
 * Parses a request body straight into the caller's buffer, one piece per call. The first read that
 * needs data answers an expected 100-continue before waiting for bytes. When parsing ends, a
 * one-time callback runs before the last piece is returned.
 */
#include "net/server/internal/parser_body.h"

#include <boost/beast/http/error.hpp>

namespace vorn::net {

namespace http = boost::beast::http;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

awaitable<Result<size_t>> ParserBody::readSome(char* buf, size_t cap) {
  if (p_.is_done() || cap == 0) co_return size_t{0};
  if (expect100_) {
    expect100_ = false;
    static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
    c_.armAfter(std::chrono::seconds(120));
    auto [ec, n] = co_await asio::async_write(c_.sock, asio::buffer(k100), tuple_awaitable);
    if (ec) co_return Error(ec.message());
  }
  while (true) {
    p_.bodyData = buf;
    p_.bodySize = cap;
    if (floor_) c_.armAt(floor_->due(since_, got_));
    else c_.disarm();
    auto ec = co_await parseSome(c_.rd, b_, p_);
    // Between reads the handler waits on others: no deadline then.
    if (floor_) c_.disarm();
    // The parser lowers bodySize as it fills the buffer: cap 4096 with 1000 left gives 3096.
    size_t got = cap - p_.bodySize;
    got_ += got;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return Error(ec == http::error::partial_message ? std::string("unexpected EOF") : ec.message());
    if (p_.is_done() && onDone_) {
      auto f = std::move(onDone_);
      onDone_ = nullptr;
      f();
    }
    // Chunk framing may yield no body bytes; looping keeps 0 for the end.
    if (got > 0 || p_.is_done()) co_return got;
  }
}

}  // namespace vorn::net
