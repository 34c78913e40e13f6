// The two login caches: login data and owning node user per login session
// id, each kept for 30 minutes after its last store.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace vorn {

inline constexpr std::chrono::minutes kLoginCacheTTL{30};

// Login data as the center server reported it; never changed once cached.
using LoginData = std::shared_ptr<const boost::json::object>;

namespace detail {

// Entries in the order of their last store, so a sweep stops at the first
// live one instead of walking the whole map.
template <class V>
class AgedMap {
 public:
  AgedMap(std::chrono::nanoseconds ttl, const Clock* clock)
      : ttl_(ttl > std::chrono::nanoseconds::zero() ? ttl : kLoginCacheTTL),
        clock_(clock ? *clock : SystemClock::instance()) {}

  void put(std::string_view key, V v) {
    std::lock_guard lk(mu_);
    auto now = clock_.now();
    sweep(now);
    if (auto it = index_.find(std::string(key)); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.push_back({std::string(key), std::move(v), now});
    index_.emplace(order_.back().key, std::prev(order_.end()));
  }

  // Fills out and answers true while the entry's age is at most the ttl.
  bool get(std::string_view key, V& out) {
    std::lock_guard lk(mu_);
    auto now = clock_.now();
    sweep(now);
    auto it = index_.find(std::string(key));
    if (it == index_.end() || now - it->second->at > ttl_) return false;
    out = it->second->value;
    return true;
  }

  size_t count() {
    std::lock_guard lk(mu_);
    sweep(clock_.now());
    return index_.size();
  }

 private:
  struct Entry {
    std::string key;
    V value;
    std::chrono::system_clock::time_point at;
  };

  void sweep(std::chrono::system_clock::time_point now) {
    while (!order_.empty() && now - order_.front().at > ttl_) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
  }

  std::mutex mu_;
  std::chrono::nanoseconds ttl_;
  const Clock& clock_;
  std::list<Entry> order_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace detail

// Login data per login session id, from a successful status poll.
class SessionCache {
 public:
  // A lifetime of zero or less means 30 minutes.
  explicit SessionCache(std::chrono::nanoseconds ttl = kLoginCacheTTL, const Clock* clock = nullptr)
      : map_(ttl, clock) {}

  // An empty id or absent data is ignored; a later Put restarts the age.
  void put(std::string_view session_id, LoginData data);
  // Null when absent or older than the lifetime; reading keeps the age.
  LoginData get(std::string_view session_id);
  // Live entries.
  size_t count();

 private:
  detail::AgedMap<LoginData> map_;
};

// Owning node user per login session id.
class OwnerCache {
 public:
  explicit OwnerCache(std::chrono::nanoseconds ttl = kLoginCacheTTL, const Clock* clock = nullptr)
      : map_(ttl, clock) {}

  // An empty id or an owner id below 1 is ignored.
  void put(std::string_view session_id, int64_t owner_id);
  // 0 when absent or expired.
  int64_t get(std::string_view session_id);
  size_t count();

 private:
  detail::AgedMap<int64_t> map_;
};

// Who started each login: the node user of the page session, 0 for a
// visitor. A poll or confirm from anyone else is refused.
class LoginStarters {
 public:
  explicit LoginStarters(std::chrono::nanoseconds ttl = kLoginCacheTTL, const Clock* clock = nullptr)
      : map_(ttl, clock) {}

  void put(std::string_view session_id, int64_t starter) {
    if (!session_id.empty()) map_.put(session_id, starter);
  }
  // False when the login was not seen starting (or is older than the lifetime).
  bool get(std::string_view session_id, int64_t& starter) { return map_.get(session_id, starter); }

 private:
  detail::AgedMap<int64_t> map_;
};

}  // namespace vorn
