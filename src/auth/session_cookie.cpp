/*
 * Runs a session from sign-in to sign-out: reads and writes the cookie and drives the user and
 * session stores behind it. login goes through throttle, user lookup, password check, session
 * creation and cookie, in that order; currentUser later hashes the cookie's token and looks the
 * session up by that hash. Store calls go to the db pool and bcrypt to the hash pool. The browser
 * holds the token, while the session store is handed only its hash.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <algorithm>
#include <memory>

#include "auth/auth.h"
#include "base/config.h"
#include "base/logging.h"
#include "base/text.h"

namespace vorn {

// The text is searched as well, so an error of another kind still counts as a miss when its
// message contains kNotFoundText.
bool isAuthMiss(const Error& e) {
  return e.is(ErrKind::NotFound) || e.text().find(kNotFoundText) != std::string::npos;
}

bool requestIsHTTPS(const net::Request& r) {
  // The node serves plain HTTP only; a proxy in front reports the scheme.
  return text::lower(text::trim(r.header.get("X-Forwarded-Proto"))) == "https";
}

namespace {

// The host of "host:port" or "[v6]:port"; nullopt when it does not split.
std::optional<std::string> splitHost(std::string_view a) {
  // "[::1]:8080" has its closing bracket at 4 and a colon at 5, which gives "::1". Without a port
  // after the bracket there is no split.
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return std::nullopt;
    if (a.find_first_of("[]", close + 1) != std::string_view::npos) return std::nullopt;
    return std::string(a.substr(1, close - 1));
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos || a.find(':') != colon) return std::nullopt;
  if (a.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::string(a.substr(0, colon));
}

bool cookieNameByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  // strchr would also find the terminating NUL, but the range test above has already refused byte
  // 0.
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Shared by both directions, with different results: requestCookie skips a cookie holding a bad
// byte, cookieText leaves out just that byte.
bool cookieValueByte(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

bool validCookieName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!cookieNameByte(c)) return false;
  return true;
}

// Day and month names come from tables because strftime's follow the locale. Input 0 gives "Thu,
// 01 Jan 1970 00:00:00 GMT".
std::string httpDate(int64_t unix) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// The peer's own address, unless the peer is loopback or in a trusted network; then
// X-Forwarded-For is read first and X-Real-IP second. login uses the result as the throttle's
// address key.
std::string clientIP(const net::Request& r, std::span<const IPNet> trusted) {
  auto peerHost = splitHost(r.remoteAddr);
  // An address that does not split is used whole, so the result still identifies the peer.
  std::string peer = peerHost ? *peerHost : r.remoteAddr;
  // Only a proxy of our own may name the client; anyone else could rotate
  // the header past the throttle.
  auto ip = parseIP(peer);
  bool proxy = ip && (isLoopback(*ip) ||
                      std::any_of(trusted.begin(), trusted.end(), [&](const IPNet& n) { return n.contains(*ip); }));
  if (!proxy) return peer;
  std::string xff = r.header.get("X-Forwarded-For");
  if (!xff.empty()) {
    size_t comma = xff.find(',');
    if (comma != std::string::npos && comma > 0) return std::string(text::trim(std::string_view(xff).substr(0, comma)));
    return std::string(text::trim(xff));
  }
  std::string_view real = text::trim(r.header.get("X-Real-IP"));
  if (!real.empty()) return std::string(real);
  return peer;
}

// The first cookie with this name and a valid value wins; a match with a bad value is passed over
// and the search goes on. "name=" gives an empty string, not nullopt, so callers test for both.
std::optional<std::string> requestCookie(const net::Request& r, std::string_view name) {
  for (const auto& line : r.header.values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = text::trim(rest.substr(0, semi));
      // Moving on before the checks lets the continue below skip a part without looping on it
      // forever.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      std::string_view n = part.substr(0, eq);
      if (n != name || !validCookieName(n)) continue;
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // The size test keeps a lone quote from being taken for a pair; it then fails the byte
      // check.
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = true;
      for (unsigned char c : v) ok = ok && cookieValueByte(c);
      if (ok) return std::string(v);
    }
  }
  return std::nullopt;
}

// Builds the Set-Cookie value, or an empty string for an invalid name. A negative expires_unix
// leaves Expires out. A max_age of 0 leaves Max-Age out, while a negative one writes Max-Age=0,
// which makes the browser drop the cookie.
std::string cookieText(std::string_view name, std::string_view value, std::string_view path, int64_t expires_unix,
                       int64_t max_age, bool secure) {
  if (!validCookieName(name)) return {};
  std::string out(name);
  out += '=';
  for (unsigned char c : value)
    if (cookieValueByte(c)) out.push_back(static_cast<char>(c));
  if (!path.empty()) {
    out += "; Path=";
    // A ";" or control byte in the path would open a new attribute.
    for (unsigned char c : path)
      if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  if (expires_unix >= 0) out += "; Expires=" + httpDate(expires_unix);
  if (max_age > 0) out += "; Max-Age=" + std::to_string(max_age);
  else if (max_age < 0) out += "; Max-Age=0";
  out += "; HttpOnly";
  if (secure) out += "; Secure";
  out += "; SameSite=Lax";
  return out;
}

// ---- manager ----

namespace {
// bcrypt of a password no one has, at the cost real hashes use.
constexpr std::string_view kDummyHash = "$2a$12$eI51MbwlogF99rLBWAqze.f46pUAPOxEtiL09xXrAovWS3QtWKU.u";
}  // namespace

// The clock is kept by reference and must outlive the manager. limiter_ takes the address of now_,
// so that both read the same time; members initialise in declaration order, so now_ has to be
// declared before limiter_. A ttl of zero or less becomes the default.
AuthManager::AuthManager(UserRepo& users, SessionRepo& sessions, net::WorkerPools& pools,
                         std::string_view cookie_name, std::string_view cookie_path, std::chrono::nanoseconds ttl,
                         const Clock* clock)
    : users_(users),
      sessions_(sessions),
      pools_(pools),
      cookieName_(text::trim(cookie_name)),
      cookiePath_(text::trim(cookie_path)),
      ttl_(ttl.count() > 0 ? ttl : std::chrono::nanoseconds(kDefaultSessionTTL)),
      now_(clock ? *clock : SystemClock::instance()),
      limiter_(&now_) {
  if (cookieName_.empty()) cookieName_ = kDefaultCookieName;
  if (cookiePath_.empty()) cookiePath_ = "/";
}

void AuthManager::setCookie(net::ResponseWriter& w, const net::Request& r, std::string_view token) const {
  // Whole seconds: 720h gives 2592000. A ttl under one second gives 0, and cookieText then writes
  // no Max-Age.
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(ttl_).count();
  auto expires = std::chrono::duration_cast<std::chrono::seconds>((now_.now() + ttl_).time_since_epoch()).count();
  std::string c = cookieText(cookieName_, token, cookiePath_, expires, secs, requestIsHTTPS(r));
  if (!c.empty()) w.header().add("Set-Cookie", std::move(c));
}

void AuthManager::clearCookie(net::ResponseWriter& w, const net::Request& r) const {
  // Name and path must be those setCookie used, as a browser replaces a cookie only when they
  // match.
  std::string c = cookieText(cookieName_, "", cookiePath_, -1, -1, requestIsHTTPS(r));
  if (!c.empty()) w.header().add("Set-Cookie", std::move(c));
}

// begin counts the attempt before its outcome is known, so parallel guesses cannot all slip past
// while bcrypt runs. Bad credentials leave that count standing, a store failure on lookup or a
// disabled account refunds it, and a correct password resets it. name and password are taken by
// value because the lambdas refer to them across suspensions.
net::awaitable<Result<NodeUser>> AuthManager::login(net::ResponseWriter& w, const net::Request& r, std::string name,
                                                    std::string password) {
  std::string addr = clientIP(r, trusted_);
  // A refused attempt touches neither the store nor bcrypt.
  // Refusals are Forbidden; any other error is the node's own failure.
  if (auto left = limiter_.begin(name, addr); left.count() > 0)
    co_return Error(lockMessage(left), ErrKind::Forbidden);

  // One error for an unknown name and a wrong password, so the reply does not tell which it was.
  static const Error kBadCredentials("用户名或口令错误", ErrKind::Forbidden);
  auto found = co_await net::offload(pools_.db, [this, &name] { return users_.getUserByName(name); });
  if (!found) {
    if (found.error().is(ErrKind::NotFound)) {
      // As long as a wrong password of a known name: the time tells no
      // one which names exist. Counted by begin.
      (void)co_await net::offload(pools_.hash, [&password] { return verifyPassword(kDummyHash, password); });
      co_return kBadCredentials;
    }
    limiter_.refund(name, addr);  // the store failed, not the caller
    co_return found.error();
  }
  NodeUser user = std::move(*found);
  if (!user.enabled) {
    limiter_.refund(name, addr);
    co_return Error("该账号已被停用", ErrKind::Forbidden);
  }
  bool ok = co_await net::offload(pools_.hash, [&user, &password] { return verifyPassword(user.passwordHash, password); });
  if (!ok) co_return kBadCredentials;
  limiter_.reset(name, addr);

  auto tok = newSessionToken();
  if (!tok) co_return tok.error();
  int64_t id = user.id;
  auto ttl = ttl_;
  // Both writes share one trip to the pool. The references stay valid because this frame is
  // suspended until the work is done.
  auto created = co_await net::offload(pools_.db, [this, &tok, id, ttl] {
    if (auto st = sessions_.createSession(tok->hash, id, ttl); !st) return st;
    (void)users_.touchUserLogin(id);  // the sign-in stands without it
    return Status::success();
  });
  if (!created) co_return created.error();
  // Set only after the session is stored, so no browser gets a token that has no session behind
  // it.
  setCookie(w, r, tok->token);
  user.previousLoginAt = user.lastLoginAt;  // as read before this sign-in
  user.lastLoginAt = now_.unix();
  co_return user;
}

// The result of the delete is ignored: the browser's cookie is cleared even when the store fails.
net::awaitable<void> AuthManager::logout(net::ResponseWriter& w, const net::Request& r) {
  auto c = requestCookie(r, cookieName_);
  if (c && !c->empty()) {
    std::string hash = hashToken(*c);
    (void)co_await net::offload(pools_.db, [this, &hash] { return sessions_.deleteSession(hash); });
  }
  clearCookie(w, r);
}

// Three outcomes: a user, an empty optional when there is no usable session, or an error when the
// store failed. The guards rely on the difference to choose between asking for a sign-in and a
// 500.
net::awaitable<Result<std::optional<NodeUser>>> AuthManager::currentUser(const net::Request& r) {
  using Out = Result<std::optional<NodeUser>>;
  auto c = requestCookie(r, cookieName_);
  // Without a cookie the answer is known, so the store is not asked.
  if (!c || c->empty()) co_return Out(std::optional<NodeUser>());
  std::string hash = hashToken(*c);
  auto u = co_await net::offload(pools_.db, [this, &hash] { return sessions_.sessionUser(hash); });
  if (u) co_return Out(std::optional<NodeUser>(std::move(*u)));
  if (isAuthMiss(u.error())) co_return Out(std::optional<NodeUser>());
  // A disabled user's session is refused like a missing one, and ends.
  if (u.error().is(ErrKind::Forbidden)) {
    (void)co_await net::offload(pools_.db, [this, &hash] { return sessions_.deleteSession(hash); });
    co_return Out(std::optional<NodeUser>());
  }
  co_return Out(u.error());
}

net::awaitable<Result<int64_t>> AuthManager::endOtherSessions(const net::Request& r, int64_t user_id) {
  auto c = requestCookie(r, cookieName_);
  // The session to keep is named by its hash, the same form login passed to createSession.
  std::string keep = c && !c->empty() ? hashToken(*c) : std::string();
  co_return co_await net::offload(pools_.db,
                                  [this, user_id, &keep] { return sessions_.deleteUserSessions(user_id, keep); });
}

// Waits before it works, so the first cleanup comes one full period after the start. The timer is
// set again only after a cleanup has finished, so runs do not overlap. A failed cleanup is ignored
// and the next period tries again. sessions and db must outlive the loop.
net::awaitable<void> cleanupSessionsLoop(SessionRepo& sessions, net::asio::thread_pool& db,
                                         std::chrono::nanoseconds period) {
  net::asio::steady_timer timer(co_await net::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    // as_tuple hands a cancelled wait back as a value instead of throwing, and the loop ends on
    // it.
    auto [ec] = co_await timer.async_wait(net::asio::as_tuple(net::asio::use_awaitable));
    if (ec) co_return;
    auto n = co_await net::offload(db, [&sessions] { return sessions.cleanupSessions(); });
    if (n && *n > 0) logf("[node] 清理过期会话 {} 条", *n);
  }
}

}  // namespace vorn
