#include "net/client/internal/client_response_impl.h"

namespace vorn::net {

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

}  // namespace vorn::net
