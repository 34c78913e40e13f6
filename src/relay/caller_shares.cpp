#include "relay/caller_shares.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <unordered_map>

#include "base/text.h"

namespace vorn {

namespace {

constexpr auto kRecheck = std::chrono::milliseconds(10);

std::string_view hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    return end == std::string_view::npos ? addr : addr.substr(1, end - 1);
  }
  auto colon = addr.rfind(':');
  return colon == std::string_view::npos ? addr : addr.substr(0, colon);
}

bool isLoopback(std::string_view ip) { return ip.starts_with("127.") || ip == "::1"; }

}  // namespace

std::string_view callerAddress(const net::Request& r) {
  std::string_view peer = hostOf(r.remoteAddr);
  if (!isLoopback(peer)) return peer;
  std::string_view fwd = r.header.get("X-Forwarded-For");
  auto comma = fwd.rfind(',');
  return text::trim(comma == std::string_view::npos ? fwd : fwd.substr(comma + 1));
}

CallerShares::Counts& CallerShares::counts() {
  // A node has two of these for its life; the map holds one entry each.
  thread_local std::unordered_map<const CallerShares*, std::unique_ptr<Counts>> mine;
  auto& c = mine[this];
  if (!c) c = std::make_unique<Counts>(Counts{});
  return *c;
}

net::awaitable<std::optional<CallerShares::Ticket>> CallerShares::take(const net::Request& r,
                                                                       std::chrono::steady_clock::time_point until) {
  std::string_view addr = callerAddress(r);
  if (share_ == 0 || addr.empty()) co_return Ticket(nullptr);
  uint32_t& n = counts()[std::hash<std::string_view>{}(addr) % kBuckets];
  std::optional<boost::asio::steady_timer> timer;
  for (;;) {
    if (n < share_) {
      ++n;
      co_return Ticket(&n);
    }
    if (r.clientGone() || std::chrono::steady_clock::now() >= until) co_return std::nullopt;
    if (!timer) timer.emplace(co_await boost::asio::this_coro::executor);
    timer->expires_after(kRecheck);
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace vorn
