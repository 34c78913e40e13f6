// A request body read straight from the parser, so a relay can stream it.
#pragma once
#ifndef VORN_NET_INTERNAL
#error "net internal header"
#endif

#include <functional>

#include "net/internal/head_parser.h"
#include "net/server/internal/server_conn.h"

namespace vorn::net {

class ParserBody final : public BodySource {
 public:
  // expect100: send "100 Continue" before the first read. on_done runs
  // once the whole body is in.
  ParserBody(Server::Conn& c, boost::beast::flat_buffer& b, HeadParser<true>& p, bool expect100,
             std::function<void()> on_done)
      : c_(c), b_(b), p_(p), expect100_(expect100), onDone_(std::move(on_done)) {}

  awaitable<Result<size_t>> readSome(char* buf, size_t cap) override;
  void requireRate(const RateFloor& f) override {
    floor_ = f;
    since_ = Clock::now();
    got_ = 0;
  }

 private:
  Server::Conn& c_;
  boost::beast::flat_buffer& b_;
  HeadParser<true>& p_;
  bool expect100_;
  std::function<void()> onDone_;
  std::optional<RateFloor> floor_;
  Clock::time_point since_{};
  uint64_t got_ = 0;
};

}  // namespace vorn::net
