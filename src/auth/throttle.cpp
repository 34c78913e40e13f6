/*
 * Counts sign-in attempts per user name and per address in two maps, and refuses once either count
 * reaches its limit within kLoginWindow. The window starts with the first counted attempt and does
 * not slide. The methods that lock mu_ call the others, which lock nothing themselves and need it
 * held. A sign-in calls begin, then reset on success or refund when the attempt should not count.
 */
#include <fmt/format.h>

#include "auth/auth.h"
#include "base/config.h"
#include "base/text.h"

namespace vorn {

namespace {

// " Ann " and "ann" share one counter, so changing case or blanks gains no extra attempts.
std::string userKey(std::string_view name) { return text::lower(text::trim(name)); }

}  // namespace

LoginLimiter::LoginLimiter(const Clock* clock) : now_(clock ? *clock : SystemClock::instance()) {}

// Time left on the lock, or zero when the key may try. With a limit of 5, a count of 4 still
// passes and a count of 5 is refused.
std::chrono::nanoseconds LoginLimiter::remaining(Map& m, const std::string& key, int limit,
                                                 std::chrono::system_clock::time_point now) {
  if (key.empty()) return {};
  auto it = m.find(key);
  if (it == m.end()) return {};
  auto elapsed = now - it->second.start;
  if (elapsed >= kLoginWindow) {
    m.erase(it);
    return {};
  }
  if (it->second.count >= limit) return std::chrono::duration_cast<std::chrono::nanoseconds>(kLoginWindow - elapsed);
  return {};
}

void LoginLimiter::count(Map& m, const std::string& key, std::chrono::system_clock::time_point now) {
  if (key.empty()) return;
  sweepEnded(now);
  auto it = m.find(key);
  if (it != m.end() && now - it->second.start < kLoginWindow) {
    // start stays as it was, so later attempts do not prolong the window.
    ++it->second.count;
    return;
  }
  // Either a new key or one whose window has ended; both start again at 1.
  m[key] = FailCounter{1, now};
}

// A key is otherwise dropped only when it is looked up after its window;
// one pass per window keeps both maps to the keys of the last two windows.
void LoginLimiter::sweepEnded(std::chrono::system_clock::time_point now) {
  if (now < nextSweep_) return;
  nextSweep_ = now + kLoginWindow;
  for (Map* m : {&user_, &ip_}) {
    std::erase_if(*m, [&](const auto& kv) { return now - kv.second.start >= kLoginWindow; });
  }
}

size_t LoginLimiter::tracked() {
  std::lock_guard lk(mu_);
  return user_.size() + ip_.size();
}

void LoginLimiter::uncount(Map& m, const std::string& key, std::chrono::system_clock::time_point now) {
  if (key.empty()) return;
  auto it = m.find(key);
  // If the window ended between begin and refund, there is nothing left to give back.
  if (it == m.end() || now - it->second.start >= kLoginWindow) return;
  if (--it->second.count <= 0) m.erase(it);
}

std::chrono::nanoseconds LoginLimiter::allowLocked(const std::string& user, const std::string& addr,
                                                    std::chrono::system_clock::time_point now) {
  // A locked name decides the wait by itself; the address is looked at only when the name is free.
  if (auto r = remaining(user_, user, kUserFailLimit, now); r.count() > 0) return r;
  return remaining(ip_, addr, kAddrFailLimit, now);
}

std::chrono::nanoseconds LoginLimiter::allow(std::string_view name, std::string_view addr) {
  std::lock_guard lk(mu_);
  return allowLocked(userKey(name), std::string(addr), now_.now());
}

void LoginLimiter::fail(std::string_view name, std::string_view addr) {
  std::lock_guard lk(mu_);
  auto now = now_.now();
  count(user_, userKey(name), now);
  count(ip_, std::string(addr), now);
}

void LoginLimiter::reset(std::string_view name, std::string_view addr) {
  std::lock_guard lk(mu_);
  user_.erase(userKey(name));
  ip_.erase(std::string(addr));
}

// Check and count happen under one lock; with allow and fail as separate calls, parallel attempts
// could all pass the check first. A refused attempt is not counted.
std::chrono::nanoseconds LoginLimiter::begin(std::string_view name, std::string_view addr) {
  std::lock_guard lk(mu_);
  auto now = now_.now();
  std::string user = userKey(name), ip(addr);
  if (auto r = allowLocked(user, ip, now); r.count() > 0) return r;
  count(user_, user, now);
  count(ip_, ip, now);
  return {};
}

void LoginLimiter::refund(std::string_view name, std::string_view addr) {
  std::lock_guard lk(mu_);
  auto now = now_.now();
  uncount(user_, userKey(name), now);
  uncount(ip_, std::string(addr), now);
}

std::string lockMessage(std::chrono::nanoseconds remaining) {
  // The added half makes part minutes count up: 61 s is 1.02, becomes 1.52 and prints 2; 10 s
  // prints 1.
  double minutes = std::chrono::duration<double, std::ratio<60>>(remaining).count() + 0.5;
  // printf's %.0f rounds a tie to the even neighbour.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", minutes);
  return fmt::format("失败次数过多，请 {} 分钟后再试", buf);
}

}  // namespace vorn
