// Node-user authentication: credential rules, bcrypt, the failed-login
// throttle, page sessions with their cookie, and the access guards.
//
// Passwords and session tokens never reach a log, and only their hashes reach
// the database. bcrypt runs on the hash pool and store calls on the database
// pool, never on an I/O thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/ip_net.h"
#include "store/records.h"
#include "net/http.h"
#include "net/offload.h"
#include "store/store.h"
#include "base/token_gen.h"

namespace vorn {

inline constexpr int kBcryptCost = 12;
inline constexpr size_t kUsernameMinRunes = 3;
inline constexpr size_t kUsernameMaxRunes = 32;
inline constexpr size_t kPasswordMinBytes = 8;
inline constexpr size_t kPasswordMaxBytes = 72;
inline constexpr size_t kSessionTokenBytes = 32;
inline constexpr std::chrono::minutes kLoginWindow{15};
inline constexpr int kUserFailLimit = 5;
inline constexpr int kAddrFailLimit = 20;
inline constexpr std::chrono::hours kSessionCleanupEvery{1};

// ---- credential rules ----

Status validateUsername(std::string_view name);
Status validatePassword(std::string_view password);
Result<std::string> normalizeRole(std::string_view role);

// bcrypt "$2a$" at the given cost (12 in the product; tests pass less).
Result<std::string> hashPassword(std::string_view password, int cost = kBcryptCost);
// False for an empty or non-bcrypt hash; the comparison takes constant time.
bool verifyPassword(std::string_view hash, std::string_view password);

struct SessionToken {
  std::string token;  // goes only into the cookie
  std::string hash;   // goes only into the store
};
Result<SessionToken> newSessionToken();

// The rules and hashing the store applies to user writes.
class BcryptCredentials final : public CredentialPolicy {
 public:
  explicit BcryptCredentials(int cost = kBcryptCost) : cost_(cost) {}
  Status validateUsername(std::string_view name) const override { return vorn::validateUsername(name); }
  Status validatePassword(std::string_view password) const override { return vorn::validatePassword(password); }
  Result<std::string> normalizeRole(std::string_view role) const override { return vorn::normalizeRole(role); }
  Result<std::string> hashPassword(std::string_view password) const override {
    return vorn::hashPassword(password, cost_);
  }

 private:
  int cost_;
};

// ---- failed-login throttle ----

// Fixed 15-minute windows from the first counted failure: 5 failures lock a
// user key (name trimmed, lower-cased), 20 lock a client address. One lock
// guards both maps; empty keys are never counted. Keys whose window has
// ended are swept once a window, so names and addresses that fail once and
// never come back do not pile up.
class LoginLimiter {
 public:
  explicit LoginLimiter(const Clock* clock = nullptr);

  // Remaining lock time; zero means an attempt may proceed.
  std::chrono::nanoseconds allow(std::string_view name, std::string_view addr);
  void fail(std::string_view name, std::string_view addr);
  void reset(std::string_view name, std::string_view addr);

  // allow and fail in one step: an admitted attempt is counted as failed
  // up front, so attempts running at the same time cannot slip past the
  // limit while their passwords are being checked.
  std::chrono::nanoseconds begin(std::string_view name, std::string_view addr);
  // Takes back the failure that begin counted (an attempt that must not
  // count, such as a disabled user's).
  void refund(std::string_view name, std::string_view addr);

  // User keys and addresses held, both maps together.
  size_t tracked();

 private:
  struct FailCounter {
    int count = 0;
    std::chrono::system_clock::time_point start;
  };
  using Map = std::unordered_map<std::string, FailCounter>;
  std::chrono::nanoseconds remaining(Map& m, const std::string& key, int limit,
                                     std::chrono::system_clock::time_point now);
  void count(Map& m, const std::string& key, std::chrono::system_clock::time_point now);
  void uncount(Map& m, const std::string& key, std::chrono::system_clock::time_point now);
  std::chrono::nanoseconds allowLocked(const std::string& user, const std::string& addr,
                                        std::chrono::system_clock::time_point now);
  void sweepEnded(std::chrono::system_clock::time_point now);

  std::mutex mu_;
  Map user_;
  Map ip_;
  std::chrono::system_clock::time_point nextSweep_{};
  const Clock& now_;
};

// "失败次数过多，请 N 分钟后再试", N rounded to the nearest minute.
std::string lockMessage(std::chrono::nanoseconds remaining);

// ---- requests ----

// A session lookup error that only means "no such session".
bool isAuthMiss(const Error& e);
bool requestIsHTTPS(const net::Request& r);
// X-Forwarded-For's first entry, else X-Real-IP, when the peer is loopback
// or inside a trusted block; otherwise, and without them, the peer's host.
std::string clientIP(const net::Request& r, std::span<const IPNet> trusted = {});
// The first cookie of that name with a well-formed value.
std::optional<std::string> requestCookie(const net::Request& r, std::string_view name);

void withUser(net::Request& r, NodeUser user);
// The user a guard attached, or null.
const NodeUser* userFromContext(const net::Request& r);

// The Set-Cookie text; expires_unix < 0 leaves Expires out, max_age < 0
// writes "Max-Age=0". Empty when the name is not a valid cookie name.
std::string cookieText(std::string_view name, std::string_view value, std::string_view path, int64_t expires_unix,
                       int64_t max_age, bool secure);

// ---- session and login manager ----

class AuthManager {
 public:
  // Blank name and path become "vorn_sid" and "/"; a lifetime of zero or
  // less becomes 720 hours.
  AuthManager(UserRepo& users, SessionRepo& sessions, net::WorkerPools& pools, std::string_view cookie_name,
              std::string_view cookie_path, std::chrono::nanoseconds ttl, const Clock* clock = nullptr);

  // The error text is shown to the user as is.
  net::awaitable<Result<NodeUser>> login(net::ResponseWriter& w, const net::Request& r, std::string name,
                                         std::string password);
  net::awaitable<void> logout(net::ResponseWriter& w, const net::Request& r);
  // No user and no error when there is no valid session.
  net::awaitable<Result<std::optional<NodeUser>>> currentUser(const net::Request& r);
  // Ends the user's sessions but the one this request came with.
  net::awaitable<Result<int64_t>> endOtherSessions(const net::Request& r, int64_t user_id);

  net::Handler requirePage(net::Handler next);
  net::Handler requireSessionAPI(net::Handler next);
  // Reads the user that requireSessionAPI attached; always used inside it.
  net::Handler requireAdminAPI(net::Handler next);

  // Peers besides loopback whose forwarded client address is believed.
  void setTrustedProxies(std::vector<IPNet> nets) { trusted_ = std::move(nets); }
  std::string clientAddress(const net::Request& r) const { return clientIP(r, trusted_); }

  void setCookie(net::ResponseWriter& w, const net::Request& r, std::string_view token) const;
  void clearCookie(net::ResponseWriter& w, const net::Request& r) const;

  UserRepo& users() { return users_; }
  net::WorkerPools& pools() { return pools_; }
  LoginLimiter& limiter() { return limiter_; }
  const std::string& cookieName() const { return cookieName_; }
  const std::string& cookiePath() const { return cookiePath_; }
  std::chrono::nanoseconds ttl() const { return ttl_; }

 private:
  net::awaitable<void> pageGuard(net::Handler next, net::Request& r, net::ResponseWriter& w);
  net::awaitable<void> sessionAPIGuard(net::Handler next, net::Request& r, net::ResponseWriter& w);
  static net::awaitable<void> adminGuard(net::Handler next, net::Request& r, net::ResponseWriter& w);

  UserRepo& users_;
  SessionRepo& sessions_;
  net::WorkerPools& pools_;
  std::string cookieName_;
  std::string cookiePath_;
  std::chrono::nanoseconds ttl_;
  const Clock& now_;
  LoginLimiter limiter_;
  std::vector<IPNet> trusted_;
};

// Deletes expired page sessions once per period, the first time one period
// after the start; logs the count when there was any. Runs until its
// executor stops.
net::awaitable<void> cleanupSessionsLoop(SessionRepo& sessions, net::asio::thread_pool& db,
                                         std::chrono::nanoseconds period = kSessionCleanupEvery);

}  // namespace vorn
