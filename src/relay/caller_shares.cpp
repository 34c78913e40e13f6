#include "relay/caller_shares.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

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
  if (fwd.empty()) return peer;
  auto comma = fwd.rfind(',');
  std::string_view last = text::trim(comma == std::string_view::npos ? fwd : fwd.substr(comma + 1));
  return last.empty() ? peer : last;
}

net::awaitable<std::optional<CallerShares::Ticket>> CallerShares::take(const net::Request& r,
                                                                       std::chrono::steady_clock::time_point until) {
  auto& n = counts_[std::hash<std::string_view>{}(callerAddress(r)) % kBuckets];
  if (share_ == 0) {
    n.fetch_add(1, std::memory_order_relaxed);
    co_return Ticket(&n);
  }
  std::optional<boost::asio::steady_timer> timer;
  for (;;) {
    if (n.fetch_add(1, std::memory_order_relaxed) < share_) co_return Ticket(&n);
    n.fetch_sub(1, std::memory_order_relaxed);
    if (r.clientGone() || std::chrono::steady_clock::now() >= until) co_return std::nullopt;
    if (!timer) timer.emplace(co_await boost::asio::this_coro::executor);
    timer->expires_after(kRecheck);
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace vorn
