// Writing small messages without a trip through the event loop. An Asio
// write sends at once when the socket has room, yet still hands its
// completion to the loop's queue before the coroutine goes on; a relay
// writes twice per request, and both writes nearly always fit. Here the
// bytes go out with one sendmsg, and only what the socket did not take is
// left to an asynchronous write.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <cerrno>

#include "net/http.h"

namespace vorn::net {

// Sends what the socket takes now, never blocking. Returns the bytes sent;
// ec is set (would_block included) when none could be.
template <class Buffers>
size_t sendNow(asio::ip::tcp::socket& s, const Buffers& bufs, boost::system::error_code& ec) {
  constexpr size_t kMaxPieces = 8;
  iovec iov[kMaxPieces];
  size_t n = 0;
  for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
    asio::const_buffer b(*it);
    if (b.size() == 0) continue;
    if (n == kMaxPieces) break;  // the rest goes with the asynchronous write
    iov[n].iov_base = const_cast<void*>(b.data());
    iov[n].iov_len = b.size();
    ++n;
  }
  ec = {};
  if (n == 0) return 0;
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = n;
  while (true) {
    ssize_t r = ::sendmsg(s.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? asio::error::would_block
                                                    : boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

// Writes what sendNow left of bufs (sent bytes already out).
template <class Buffers>
awaitable<boost::system::error_code> writeRest(asio::ip::tcp::socket& s, const Buffers& bufs, size_t sent) {
  boost::beast::buffers_suffix<Buffers> rest(bufs);
  rest.consume(sent);
  auto [ec, n] = co_await asio::async_write(s, rest, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace vorn::net
