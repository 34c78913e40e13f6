// Beast's HTTP/1 parsing core writing straight into our own message fields:
// no intermediate field container, and body bytes go directly into the
// buffer the reader hands over (as with Beast's buffer_body).
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "net/http.h"

namespace vorn::net {

template <bool isRequest>
class HeadParser final : public boost::beast::http::basic_parser<isRequest> {
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

 public:
  std::string method;  // requests
  std::string target;  // requests
  int status = 0;      // replies
  unsigned version = 11;
  Headers fields;

  // Where the next body bytes go; the parser stops with need_buffer when
  // no room is left.
  char* body_data = nullptr;
  size_t body_size = 0;

 private:
  void on_request_impl(boost::beast::http::verb, string_view m, string_view t, int v, error_code& ec) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = static_cast<unsigned>(v);
    ec = {};
  }
  void on_response_impl(int code, string_view, int v, error_code& ec) override {
    status = code;
    version = static_cast<unsigned>(v);
    ec = {};
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override {
    fields.add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
    ec = {};
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  size_t take(string_view body, error_code& ec) {
    if (!body_data) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    size_t n = std::min(body_size, body.size());
    if (n > 0) std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_size -= n;
    if (n == body.size()) {
      ec = {};
    } else {
      ec = boost::beast::http::error::need_buffer;
    }
    return n;
  }
};

}  // namespace vorn::net
