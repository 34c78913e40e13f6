// HeadParser against Beast's basic_parser as the oracle: both read the same
// bytes in the same pieces and must agree on acceptance, the error, the head,
// the body, the framing and where the message ends. Shared by the unit tests
// and the head parser's fuzz target.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "net/internal/head_parser.h"

namespace head_oracle {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using boost::system::error_code;
using vorn::net::HeadParser;
using vorn::net::Headers;

// The parser the node used before: Beast's core writing into our Headers.
template <bool isRequest>
class Oracle final : public http::basic_parser<isRequest> {
  using sv = boost::beast::string_view;

 public:
  std::string method, target, body;
  int status = 0;
  unsigned version = 0;
  Headers fields;

 private:
  void on_request_impl(http::verb, sv m, sv t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int code, sv, int v, error_code&) override {
    status = code;
    version = static_cast<unsigned>(v);
  }
  void on_field_impl(http::field, sv n, sv v, error_code&) override {
    fields.add(std::string_view(n.data(), n.size()), std::string(v.data(), v.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(sv b, error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, sv b, error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(error_code&) override {}
};

struct Opts {
  bool skip = false;                   // reply to HEAD
  std::uint32_t header_limit = 8192;
  std::optional<std::uint64_t> body_limit;  // unset: each parser's default
};

struct Outcome {
  error_code ec;  // none: the message is complete
  std::string method, target, body, rest;
  int status = 0;
  unsigned version = 0;
  std::vector<Headers::Entry> fields;
  bool headDone = false, keep_alive = false, chunked = false;
  boost::optional<std::uint64_t> contentLength;
};

const error_code kHung = http::error::stale_parser;

// Reads msg in the given pieces as parse_io does: the unconsumed bytes are
// fed again with the next piece behind them, the end of the input is the
// end of the stream. Our parser gets body room of body_cap bytes at a time.
template <class P>
Outcome drive(P& p, const Opts& o, const std::vector<std::string>& pieces, size_t body_cap) {
  constexpr bool ours = !std::is_base_of_v<http::basic_parser<true>, P> && !std::is_base_of_v<http::basic_parser<false>, P>;
  p.header_limit(o.header_limit);
  if (o.body_limit) p.body_limit(*o.body_limit);
  if (o.skip) p.skip(true);
  Outcome out;
  std::string pending, room(ours ? body_cap : 0, '\0');
  size_t next = 0;
  for (int guard = 0;; ++guard) {
    if (guard > 1000000) {
      out.ec = kHung;
      break;
    }
    error_code ec = http::error::need_more;
    if (!pending.empty()) {
      if constexpr (ours) {
        if (p.is_header_done()) {
          p.bodyData = room.data();
          p.bodySize = room.size();
        }
      }
      size_t n = p.put(asio::buffer(pending), ec);
      pending.erase(0, n);
      if constexpr (ours) {
        if (p.bodyData) out.body.append(room.data(), room.size() - p.bodySize);
        p.bodyData = nullptr;
      }
      if (ec == http::error::need_buffer) continue;
      if (!ec && p.is_done()) break;
      if (ec && ec != http::error::need_more) {
        out.ec = ec;
        break;
      }
      if (!ec) continue;
    }
    if (next < pieces.size()) {
      pending += pieces[next++];
      continue;
    }
    if (!p.got_some()) {
      out.ec = http::error::end_of_stream;
    } else {
      p.put_eof(ec);
      out.ec = ec;
    }
    break;
  }
  out.rest = pending;
  for (; next < pieces.size(); ++next) out.rest += pieces[next];
  out.headDone = p.is_header_done();
  if (!out.headDone) return out;
  if constexpr (!ours) out.body = p.body;
  out.method = p.method;
  out.target = p.target;
  out.status = p.status;
  out.version = p.version;
  out.fields.assign(p.fields.begin(), p.fields.end());
  out.keep_alive = p.keep_alive();
  out.chunked = p.chunked();
  out.contentLength = p.content_length();
  return out;
}

inline std::string show(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c >= 0x7f) out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    else out += static_cast<char>(c);
  }
  return out;
}

inline std::string show(const Outcome& o) {
  std::string s = o.ec ? "error " + o.ec.message() : "ok";
  if (!o.ec) {
    s += " " + o.method + " " + show(o.target) + " " + std::to_string(o.status) + " v" + std::to_string(o.version);
    for (auto& [k, v] : o.fields) s += " [" + show(k) + ": " + show(v) + "]";
    s += " body=" + show(o.body) + " ka=" + std::to_string(o.keep_alive) + " chunked=" + std::to_string(o.chunked) +
         " cl=" + (o.contentLength ? std::to_string(*o.contentLength) : "-");
  }
  return s + " rest=" + show(o.rest);
}

// Why our parser may answer differently, or "" when it must not.
template <bool isRequest>
std::string deliberate(const Outcome& ours, const Outcome& beast) {
  // A request with Transfer-Encoding whose last coding is not chunked: Beast
  // reads no body (or a Content-Length one), a way to smuggle a request
  // past a front that frames it differently; we refuse it.
  if (isRequest && ours.ec == http::error::bad_transfer_encoding && beast.headDone && !beast.chunked) {
    for (auto& [k, v] : beast.fields)
      if (k == "Transfer-Encoding") return "request coding";
  }
  // Trailers past the head limit: we refuse once the limit is passed without
  // their end; Beast reads on and reports whatever ends the input.
  if (ours.ec == http::error::header_limit && ours.headDone && beast.headDone && beast.chunked &&
      beast.ec == http::error::partial_message)
    return "trailer limit";
  return "";
}

// Empty when both agree. exact: the same error code, else only whether
// the message was refused (fed in pieces, Beast reports some errors as an
// early end of stream, depending on where the pieces break).
template <bool isRequest>
std::string compare(std::string_view msg, const Opts& o, const std::vector<size_t>& cuts, size_t body_cap, bool exact) {
  std::vector<std::string> pieces;
  size_t at = 0;
  for (size_t c : cuts) {
    pieces.emplace_back(msg.substr(at, c - at));
    at = c;
  }
  pieces.emplace_back(msg.substr(at));
  HeadParser<isRequest> mine;
  Oracle<isRequest> beast;
  Outcome a = drive(mine, o, pieces, body_cap);
  Outcome b = drive(beast, o, pieces, 0);  // Beast's oracle keeps every body byte
  bool same = exact ? a.ec == b.ec : static_cast<bool>(a.ec) == static_cast<bool>(b.ec);
  if (same && !a.ec) {
    same = a.method == b.method && a.target == b.target && a.status == b.status && a.version == b.version &&
           a.fields == b.fields && a.body == b.body && a.keep_alive == b.keep_alive && a.chunked == b.chunked &&
           a.contentLength == b.contentLength && a.rest == b.rest;
  }
  if (same || !deliberate<isRequest>(a, b).empty()) return "";
  // Fed in pieces, Beast applies its head limit by where the pieces break:
  // it may refuse a head it takes whole, or take one it refuses whole. Ours
  // gives the same verdict either way; that verdict must be Beast's whole.
  if (!exact && (a.ec == http::error::header_limit || b.ec == http::error::header_limit)) {
    HeadParser<isRequest> mine_whole;
    Oracle<isRequest> beast_whole;
    Outcome aw = drive(mine_whole, o, {std::string(msg)}, body_cap);
    Outcome bw = drive(beast_whole, o, {std::string(msg)}, 0);
    if (static_cast<bool>(a.ec) == static_cast<bool>(aw.ec) && static_cast<bool>(aw.ec) == static_cast<bool>(bw.ec))
      return "";
  }
  std::string cut_text;
  for (size_t c : cuts) cut_text += std::to_string(c) + " ";
  return "message: " + show(msg) + "\ncuts: " + cut_text + " body room: " + std::to_string(body_cap) +
         "\nours:  " + show(a) + "\nbeast: " + show(b);
}

}  // namespace head_oracle
