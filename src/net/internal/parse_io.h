// Reading an HTTP message through Beast's parser without its composed
// operations: bytes are read into the connection's buffer with one plain
// socket read and fed to the parser synchronously. Same results and error
// codes as http::async_read_header / http::async_read_some, at a fraction of
// the cost per read.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "net/http.h"
#include "net/internal/ready_read.h"

namespace vorn::net {

namespace detail {
// Feeds the parser what the buffer holds; need_more: read on.
template <class Parser>
boost::system::error_code feed(boost::beast::flat_buffer& b, Parser& p) {
  if (b.size() == 0) return boost::beast::http::error::need_more;
  boost::system::error_code ec;
  b.consume(p.put(b.data(), ec));
  return ec;
}

// What the end of the stream means for the message.
template <class Parser>
boost::system::error_code atEof(Parser& p) {
  if (!p.got_some()) return boost::beast::http::error::end_of_stream;
  boost::system::error_code ec;
  p.put_eof(ec);
  return ec;
}
}  // namespace detail

// One step of progress: bytes parsed (header or body), the body buffer
// full (http::error::need_buffer) or the message done.
template <class Stream, class Parser>
awaitable<boost::system::error_code> parseSome(Stream& s, boost::beast::flat_buffer& b, Parser& p) {
  while (!p.is_done()) {
    if (auto ec = detail::feed(b, p); ec != boost::beast::http::error::need_more) co_return ec;
    auto [ec, n] = co_await s.async_read_some(b.prepare(boost::beast::read_size(b, 65536)),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return detail::atEof(p);
    if (ec) co_return ec;
    b.commit(n);
  }
  co_return boost::system::error_code{};
}

// The same over a plain socket read only when it is readable.
template <class Parser>
awaitable<boost::system::error_code> parseSome(ReadyReader& r, boost::beast::flat_buffer& b, Parser& p) {
  while (!p.is_done()) {
    if (auto ec = detail::feed(b, p); ec != boost::beast::http::error::need_more) co_return ec;
    size_t want = boost::beast::read_size(b, 65536), n = 0;
    auto ec = r.readNow(b, want, &n);
    // Part way through a message, the socket is asked once more before the
    // wait: a close or reset that came with the last bytes is reported by
    // the same readiness as they were, and no report follows for it.
    if (ec == asio::error::would_block && p.got_some()) {
      r.recheck();
      ec = r.readNow(b, want, &n);
    }
    while (ec == asio::error::would_block) {
      co_await r.readable();
      ec = r.readNow(b, want, &n);
    }
    if (ec == asio::error::eof) co_return detail::atEof(p);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

template <class Stream, class Parser>
awaitable<boost::system::error_code> parseHeader(Stream& s, boost::beast::flat_buffer& b, Parser& p) {
  while (!p.is_header_done()) {
    auto ec = co_await parseSome(s, b, p);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

}  // namespace vorn::net
