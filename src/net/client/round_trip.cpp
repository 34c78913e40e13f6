#include "net/client/internal/round_trip.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <array>
#include <span>

#include "net/internal/send_now.h"

namespace vorn::net {

namespace {

// A TLS request up to this size goes out in one write before the reply is
// read; the socket takes it whole, so an upstream that stops reading early
// cannot hold it. A larger one is sent while the reply is watched for.
constexpr size_t kTlsOneWrite = 16 * 1024;

bool expectsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// Into h, the connection's head buffer (its room is kept between calls).
void requestHead(std::string& h, const ClientRequest& req, const Origin& o) {
  if (h.capacity() > 16384) std::string().swap(h);  // a rare huge head is not kept
  h.clear();
  h.reserve(512);
  h += req.method;
  h += ' ';
  o.appendTarget(h, req.url);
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

// Reads the reply's head into impl's parser, passing over interim replies.
awaitable<error_code> readHead(Conn& c, ClientResponse::Impl& impl, size_t header_limit, bool head_request) {
  while (true) {
    HeadParser<false>& parser = *impl.parser;
    parser.header_limit(static_cast<std::uint32_t>(header_limit));
    parser.body_limit(boost::none);
    if (head_request) parser.skip(true);
    // Stepped through here, not with parseHeader: one coroutine frame less.
    while (!parser.is_header_done()) {
      auto ec = co_await c.parseSome(parser);
      if (ec) co_return ec;
    }
    int st = parser.status;
    if (st < 100 || st >= 200 || st == 101) co_return error_code{};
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

}  // namespace

// One coroutine on purpose, though long: every step split off would be one
// more coroutine frame allocated per relayed request.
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
  auto resp = std::make_unique<OwnedResponse>();
  ClientResponse::Impl& impl = resp->impl;
  impl.parser.emplace();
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
                       readHead(*c, impl, header_limit, head_request));
    if (r.index() == 0) {
      write_err = std::get<0>(std::move(r));
      if (sourceFailed) {
        a.sourceFailed = true;
        co_return fail(*write_err);
      }
    } else {
      head_ec = std::get<1>(r);
      // Stopped part way: the connection is not reused.
      impl.noReuse = true;
    }
  }
  if (x.stop != Exchange::Stop::None) co_return fail(x.why({}));

  // Read the head even after a failed write: the upstream may have answered
  // early (413 and the like) before closing.
  error_code ec;
  if (head_ec) {
    ec = *head_ec;
  } else {
    ec = co_await readHead(*c, impl, header_limit, head_request);
  }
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
  if (impl.parser->status == 101) co_return fail("unexpected 101 Switching Protocols");
  impl.conn = std::move(c);
  impl.method = req.method;
  if (write_err) impl.noReuse = true;
  a.resp = std::move(resp);
  co_return a;
}

}  // namespace vorn::net
