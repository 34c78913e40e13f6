// Our HTTP/1 message parser. The head goes straight into our own fields,
// names put into canonical form while they are scanned; body bytes go
// directly into the buffer the reader hands over. Results and error codes
// are those of Beast's basic_parser, which the readers were written against
// (parse_io.h, the server's 400/431 replies, the client).
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/optional/optional.hpp>

#include <cstdint>
#include <string>

#include "net/http.h"

namespace vorn::net {

namespace detail {

class HeadParserCore {
 public:
  using error_code = boost::system::error_code;

  std::string method;  // requests
  std::string target;  // requests
  int status = 0;      // replies
  unsigned version = 11;
  Headers fields;

  // Where the next body bytes go; the parser stops with need_buffer when
  // no room is left.
  char* bodyData = nullptr;
  size_t bodySize = 0;

  // Parses from the start of what the caller holds unconsumed; returns the
  // bytes consumed. While the head is incomplete nothing is consumed and
  // need_more asks for the same bytes again with more behind them. The head
  // is returned on its own: body bytes come with the next call.
  size_t put(asio::const_buffer buffer, error_code& ec);
  // The peer closed: ends a body that runs until the end of the stream.
  void put_eof(error_code& ec);

  bool got_some() const { return state_ != State::nothing_yet; }
  bool is_header_done() const { return state_ > State::head; }
  bool is_done() const { return state_ == State::complete; }
  bool keep_alive() const;
  bool need_eof() const { return (flags_ & kNeedEof) != 0; }
  bool chunked() const { return (flags_ & kChunked) != 0; }
  // The declared Content-Length.
  boost::optional<std::uint64_t> content_length() const {
    if (flags_ & kContentLength) return len0_;
    return boost::none;
  }

  // The most bytes of start line, and then of fields, looked at for the end
  // of the head (header_limit past it); also bounds chunk lines and trailers.
  void header_limit(std::uint32_t v) { headerLimit_ = v; }
  // The most body bytes (body_limit past it); none: no limit.
  void body_limit(boost::optional<std::uint64_t> v) { bodyLimit_ = v; }
  // No body whatever the head says (the reply to a HEAD request).
  void skip(bool v) {
    if (v) flags_ |= kSkipBody;
    else flags_ &= ~kSkipBody;
  }

 protected:
  explicit HeadParserCore(bool request)
      : bodyLimit_(request ? 1u << 20 : 8u << 20), request_(request) {}

 private:
  enum class State : std::uint8_t { nothing_yet, head, body, body_to_eof, chunk_header, chunk_body, complete };

  static constexpr unsigned kSkipBody = 1u << 0;
  static constexpr unsigned kHttp11 = 1u << 1;
  static constexpr unsigned kNeedEof = 1u << 2;
  static constexpr unsigned kExpectCrlf = 1u << 3;
  static constexpr unsigned kConnClose = 1u << 4;
  static constexpr unsigned kConnKeepAlive = 1u << 5;
  static constexpr unsigned kContentLength = 1u << 6;
  static constexpr unsigned kChunked = 1u << 7;
  static constexpr unsigned kFinalChunk = 1u << 8;
  static constexpr unsigned kTransferEncoding = 1u << 9;

  size_t putHead(const char* data, size_t n, error_code& ec);
  error_code parseHead(const char*& p, const char* end);
  error_code parseRequestLine(const char*& p, const char* last);
  error_code parseStatusLine(const char*& p, const char* last);
  error_code parseFields(const char*& p, const char* last);
  error_code parseFolded(const char*& p, const char* last, const char* first, const char* text_end);
  error_code onField(std::string_view key, bool canonical, std::string_view value);
  error_code onConnection(std::string_view value);
  error_code onContentLength(std::string_view value);
  error_code onTransferEncoding(std::string_view value);
  error_code finishHead();
  error_code parseChunkHeader(const char*& p0, size_t n);
  void take(const char*& p, size_t avail, std::uint64_t& left, error_code& ec);

  boost::optional<std::uint64_t> bodyLimit_;
  std::uint64_t len_ = 0;   // left of the body or chunk
  std::uint64_t len0_ = 0;  // declared Content-Length
  size_t resume_ = 0;       // where the search for the end of the head or chunk line goes on
  size_t bound_ = 0;        // head bytes from which waiting for its end is over
  std::uint32_t headerLimit_ = 8192;
  unsigned flags_ = 0;
  State state_ = State::nothing_yet;
  bool request_;
  bool waiting_ = false;  // the head is incomplete: parse again once its end is in
  std::string fold_;      // a value joined from obs-fold lines
};

}  // namespace detail

template <bool isRequest>
class HeadParser final : public detail::HeadParserCore {
 public:
  HeadParser() : HeadParserCore(isRequest) {}
};

}  // namespace vorn::net
