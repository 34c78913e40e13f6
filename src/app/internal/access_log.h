// The access log written around every request.
#pragma once
#ifndef VORN_APP_INTERNAL
#error "app internal header"
#endif

#include "net/http.h"

namespace vorn {

// Records the status a handler set; 200 once it writes without one.
class StatusRecorder final : public net::ResponseWriter {
 public:
  explicit StatusRecorder(net::ResponseWriter& inner) : inner_(inner) {}
  net::Headers& header() override { return inner_.header(); }
  void writeHeader(int code) override {
    code_ = code;
    inner_.writeHeader(code);
  }
  net::awaitable<bool> write(std::string_view data) override {
    if (code_ == 0) code_ = 200;
    return inner_.write(data);
  }
  net::awaitable<bool> flush() override { return inner_.flush(); }
  void abort() override { inner_.abort(); }
  void requireRate(const net::RateFloor& f) override { inner_.requireRate(f); }
  int statusCode() const { return code_ == 0 ? 200 : code_; }
  int status() const override { return inner_.status(); }

  int code_ = 0;  // 0 until a status is known

 private:
  net::ResponseWriter& inner_;
};

// Times next and logs "[access] addr METHOD uri -> status (duration)".
net::Handler withLogging(net::Handler next, bool enabled);

}  // namespace vorn
