/*
 * Signs node users in and out and admits requests by session. A login is first counted as a
 * failure in LoginLimiter, then goes from the user lookup to the bcrypt check; success clears the
 * counters, stores the token's hash and sends the token itself as a cookie. On later requests a
 * guard reads the cookie, hashes it, looks up the session and attaches the user to the request
 * before calling the next handler. The admin guard does no lookup of its own, so it has to run
 * inside a guard that attached the user.
 */
#include "auth/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <memory>

#include "base/config.h"
#include "base/text.h"
#include "net/reply.h"
#include "base/logging.h"

namespace vorn {

namespace {

// Plain ranges instead of isalpha, whose answer depends on the locale.
bool asciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The throttle's form of a name: " Bob " and "bob" share one counter.
std::string userKey(std::string_view name) { return text::lower(text::trim(name)); }

}  // namespace

// ---- credential rules ----

Status validateUsername(std::string_view name_in) {
  std::string_view name = text::trim(name_in);
  // Length is measured in characters of the trimmed name. Bytes of a non-ASCII character then fail
  // the check below, so an accepted name is pure ASCII.
  size_t n = text::runeCount(name);
  if (n < kUsernameMinRunes || n > kUsernameMaxRunes)
    return Error(fmt::format("用户名长度需在 {}-{} 位之间", kUsernameMinRunes, kUsernameMaxRunes));
  for (unsigned char c : name) {
    if (!asciiLetter(c) && !asciiDigit(c) && c != '_' && c != '-')
      return Error("用户名只能包含字母、数字、下划线或中划线");
  }
  return Status::success();
}

Status validatePassword(std::string_view password) {
  if (password.size() < kPasswordMinBytes) return Error(fmt::format("口令至少 {} 位", kPasswordMinBytes));
  // bcrypt uses no more than 72 bytes of a password; a longer one would be cut without notice.
  // Both limits count bytes, not characters.
  if (password.size() > kPasswordMaxBytes) return Error(fmt::format("口令过长（最多 {} 字节）", kPasswordMaxBytes));
  bool letter = false, digit = false;
  // Only ASCII letters and digits count: "口令123" has 9 bytes and passes the length check, but is
  // refused for want of a letter.
  for (unsigned char c : password) {
    letter = letter || asciiLetter(c);
    digit = digit || asciiDigit(c);
  }
  if (!letter || !digit) return Error("口令需同时包含字母与数字");
  return Status::success();
}

Result<std::string> normalizeRole(std::string_view role) {
  std::string r = text::lower(text::trim(role));
  // A blank role becomes the ordinary one, so admin rights have to be asked for by name.
  if (r.empty() || r == "user") return std::string("user");
  if (r == "admin") return r;
  return Error(fmt::format("角色只能是 {} 或 {}", "admin", "user"));
}

Result<std::string> hashPassword(std::string_view password, int cost) {
  // crypt_r reads a C string: a NUL inside would silently cut the password.
  if (password.find('\0') != std::string_view::npos) return Error("生成口令哈希失败: 口令含有空字符");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt from the system itself. The cost
  // becomes part of the salt string.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) == nullptr)
    return Error(std::string("生成口令哈希失败: ") + std::strerror(errno));
  // On the heap because crypt_data is large; make_unique also zeroes it, as crypt_r needs before
  // first use.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), salt, data.get());
  if (out == nullptr || out[0] != '$')
    return Error(std::string("生成口令哈希失败: ") + std::strerror(errno ? errno : EINVAL));
  return std::string(out);
}

bool verifyPassword(std::string_view hash, std::string_view password) {
  // Only bcrypt hashes: crypt_r's failure tokens ("*0") and weaker schemes
  // must never compare equal.
  if (hash.size() < 4 || !text::hasPrefix(hash, "$2")) return false;
  if (password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), setting(hash);
  // The stored hash doubles as the setting: crypt_r takes scheme, cost and salt from its front, so
  // hashes made at another cost still verify.
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] != '$') return false;
  size_t n = std::strlen(out);
  // CRYPTO_memcmp reads n bytes from both sides, so the lengths have to match first.
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

Result<SessionToken> newSessionToken() {
  auto t = randomToken(kSessionTokenBytes);
  if (!t) return t.error();
  SessionToken s;
  // Hash before the move; afterwards *t no longer holds the token.
  s.hash = hashToken(*t);
  s.token = std::move(*t);
  return s;
}

// ---- throttle ----

LoginLimiter::LoginLimiter(const Clock* clock) : now_(clock ? *clock : SystemClock::instance()) {}

// Call with mu_ held. Gives the lock time left, or zero below the limit. With 5 failures in a
// window begun 5 minutes ago, a user key has 10 minutes left.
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
  // Sweep before the lookup, since erasing entries could invalidate the iterator.
  sweepEnded(now);
  auto it = m.find(key);
  if (it != m.end() && now - it->second.start < kLoginWindow) {
    // The start stays as it was, so further failures do not lengthen the window.
    ++it->second.count;
    return;
  }
  // Also replaces an entry whose window has ended but which no sweep has removed yet.
  m[key] = FailCounter{1, now};
}

// A key is otherwise dropped only when it is looked up after its window;
// one pass per window keeps both maps to the keys of the last two windows.
void LoginLimiter::sweepEnded(std::chrono::system_clock::time_point now) {
  // nextSweep_ starts at the clock's epoch, so the first counted failure sweeps and sets the
  // schedule.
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
  // A window that ended during the attempt has nothing left to give back.
  if (it == m.end() || now - it->second.start >= kLoginWindow) return;
  // An entry at zero is dropped with its start, so a refunded first attempt leaves no window
  // running.
  if (--it->second.count <= 0) m.erase(it);
}

std::chrono::nanoseconds LoginLimiter::allowLocked(const std::string& user, const std::string& addr,
                                                    std::chrono::system_clock::time_point now) {
  // The user lock is reported first, even if the address is locked for longer. Call with mu_ held.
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

std::chrono::nanoseconds LoginLimiter::begin(std::string_view name, std::string_view addr) {
  std::lock_guard lk(mu_);
  auto now = now_.now();
  std::string user = userKey(name), ip(addr);
  // A refused attempt is not counted. The fifth attempt on a name is admitted and raises its count
  // to 5; the sixth gets the remaining time.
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
  double minutes = std::chrono::duration<double, std::ratio<60>>(remaining).count() + 0.5;
  // printf's %.0f rounds a tie to the even neighbour.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", minutes);
  return fmt::format("失败次数过多，请 {} 分钟后再试", buf);
}

// ---- requests ----

bool isAuthMiss(const Error& e) {
  // Matches the text as well as the kind, so an error that carries the not-found text under
  // another kind still reads as "no session".
  return e.is(ErrKind::NotFound) || e.text().find(kNotFoundText) != std::string::npos;
}

bool requestIsHTTPS(const net::Request& r) {
  // The node serves plain HTTP only; a proxy in front reports the scheme.
  return text::lower(text::trim(r.header.get("X-Forwarded-Proto"))) == "https";
}

namespace {

// The host of "host:port" or "[v6]:port"; nullopt when it does not split.
std::optional<std::string> splitHost(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    // The closing bracket has to be followed by a colon, so "[v6]" without a port does not split.
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return std::nullopt;
    if (a.find_first_of("[]", close + 1) != std::string_view::npos) return std::nullopt;
    return std::string(a.substr(1, close - 1));
  }
  size_t colon = a.rfind(':');
  // More than one colon outside brackets is ambiguous: "a:80" gives "a", "a:b:80" gives nothing.
  if (colon == std::string_view::npos || a.find(':') != colon) return std::nullopt;
  if (a.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::string(a.substr(0, colon));
}

bool cookieNameByte(unsigned char c) {
  // NUL has to be caught here: strchr would find it as the end of the list, whatever the list
  // holds.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool cookieValueByte(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

bool validCookieName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!cookieNameByte(c)) return false;
  return true;
}

// The names are spelled out because strftime would follow the locale. A time of 0 gives "Thu, 01
// Jan 1970 00:00:00 GMT".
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

std::string clientIP(const net::Request& r) {
  std::string xff = r.header.get("X-Forwarded-For");
  if (!xff.empty()) {
    size_t comma = xff.find(',');
    if (comma != std::string::npos && comma > 0) return std::string(text::trim(std::string_view(xff).substr(0, comma)));
    return std::string(text::trim(xff));
  }
  std::string_view real = text::trim(r.header.get("X-Real-IP"));
  if (!real.empty()) return std::string(real);
  if (auto host = splitHost(r.remoteAddr)) return *host;
  return r.remoteAddr;
}

std::optional<std::string> requestCookie(const net::Request& r, std::string_view name) {
  for (const auto& line : r.header.values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      // Without a semicolon semi is npos and substr takes all that is left.
      std::string_view part = text::trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      // A part without "=" is taken as a name with an empty value; logout and currentUser treat
      // that as no cookie.
      std::string_view n = part.substr(0, eq);
      if (n != name || !validCookieName(n)) continue;
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // One pair of surrounding quotes is removed. The size test keeps a lone quote from counting
      // as both ends.
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = true;
      for (unsigned char c : v) ok = ok && cookieValueByte(c);
      // A malformed value does not end the search; a later cookie of the same name may still
      // match.
      if (ok) return std::string(v);
    }
  }
  return std::nullopt;
}

void withUser(net::Request& r, NodeUser user) { r.user = std::make_shared<const NodeUser>(std::move(user)); }

// The cast is unchecked, so r.user may hold nothing but what withUser put there. The pointer lives
// as long as the request keeps that object.
const NodeUser* userFromContext(const net::Request& r) { return static_cast<const NodeUser*>(r.user.get()); }

std::string cookieText(std::string_view name, std::string_view value, std::string_view path, int64_t expires_unix,
                       int64_t max_age, bool secure) {
  if (!validCookieName(name)) return {};
  std::string out(name);
  out += '=';
  // Bytes not allowed in a value are dropped, not escaped: "a b;c" becomes "abc".
  for (unsigned char c : value)
    if (cookieValueByte(c)) out.push_back(static_cast<char>(c));
  if (!path.empty()) {
    out += "; Path=";
    // A ";" or control byte in the path would open a new attribute.
    for (unsigned char c : path)
      if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  if (expires_unix >= 0) out += "; Expires=" + httpDate(expires_unix);
  // A max_age of zero leaves the attribute out; deletion needs a negative one.
  if (max_age > 0) out += "; Max-Age=" + std::to_string(max_age);
  else if (max_age < 0) out += "; Max-Age=0";
  out += "; HttpOnly";
  if (secure) out += "; Secure";
  out += "; SameSite=Lax";
  return out;
}

// ---- manager ----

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
  // Checked after trimming, so a name of blanks also gets the default.
  if (cookieName_.empty()) cookieName_ = kDefaultCookieName;
  if (cookiePath_.empty()) cookiePath_ = "/";
}

void AuthManager::setCookie(net::ResponseWriter& w, const net::Request& r, std::string_view token) const {
  // Both lifetimes come from ttl_, the same value login gives the stored session, so cookie and
  // session run out together.
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(ttl_).count();
  auto expires = std::chrono::duration_cast<std::chrono::seconds>((now_.now() + ttl_).time_since_epoch()).count();
  std::string c = cookieText(cookieName_, token, cookiePath_, expires, secs, requestIsHTTPS(r));
  // Added, not set, so other cookies on the response survive.
  if (!c.empty()) w.header().add("Set-Cookie", std::move(c));
}

void AuthManager::clearCookie(net::ResponseWriter& w, const net::Request& r) const {
  // Name and path have to equal those of setCookie, or the browser takes this for a different
  // cookie and keeps the old one.
  std::string c = cookieText(cookieName_, "", cookiePath_, -1, -1, requestIsHTTPS(r));
  if (!c.empty()) w.header().add("Set-Cookie", std::move(c));
}

net::awaitable<Result<NodeUser>> AuthManager::login(net::ResponseWriter& w, const net::Request& r, std::string name,
                                                    std::string password) {
  std::string addr = clientIP(r);
  // A refused attempt touches neither the store nor bcrypt.
  // Refusals are Forbidden; any other error is the node's own failure.
  if (auto left = limiter_.begin(name, addr); left.count() > 0)
    co_return Error(lockMessage(left), ErrKind::Forbidden);

  // An unknown name and a wrong password share this error, so the text does not tell which it was.
  static const Error kBadCredentials("用户名或口令错误", ErrKind::Forbidden);
  // Captures by reference hold here because the coroutine's frame stays alive while it waits for
  // the pool.
  auto found = co_await net::offload(pools_.db, [this, &name] { return users_.getUserByName(name); });
  if (!found) {
    if (found.error().is(ErrKind::NotFound)) co_return kBadCredentials;  // counted by begin
    limiter_.refund(name, addr);  // the store failed, not the caller
    co_return found.error();
  }
  NodeUser user = std::move(*found);
  if (!user.enabled) {
    limiter_.refund(name, addr);
    co_return Error("该账号已被停用", ErrKind::Forbidden);
  }
  bool ok = co_await net::offload(pools_.hash, [&user, &password] { return verifyPassword(user.passwordHash, password); });
  // The failure counted by begin stands.
  if (!ok) co_return kBadCredentials;
  // The password was right, so the counters go now, even if creating the session fails below.
  limiter_.reset(name, addr);

  auto tok = newSessionToken();
  if (!tok) co_return tok.error();
  int64_t id = user.id;
  auto ttl = ttl_;
  // The session is stored before the cookie is set, so a failed store never hands out a token
  // without a session.
  auto created = co_await net::offload(pools_.db, [this, &tok, id, ttl] {
    if (auto st = sessions_.createSession(tok->hash, id, ttl); !st) return st;
    (void)users_.touchUserLogin(id);  // the sign-in stands without it
    return Status::success();
  });
  if (!created) co_return created.error();
  setCookie(w, r, tok->token);
  // Brings the returned copy up to date without reading the user again.
  user.lastLoginAt = now_.unix();
  co_return user;
}

net::awaitable<void> AuthManager::logout(net::ResponseWriter& w, const net::Request& r) {
  auto c = requestCookie(r, cookieName_);
  if (c && !c->empty()) {
    // The store knows sessions by hash, so the cookie's token is hashed before the delete.
    std::string hash = hashToken(*c);
    (void)co_await net::offload(pools_.db, [this, &hash] { return sessions_.deleteSession(hash); });
  }
  // Runs even if no cookie came or the delete failed.
  clearCookie(w, r);
}

// Three outcomes: a user, an empty optional when the visitor is not signed in, and an error when
// the store failed. The guards answer the last with 500 instead of sending the visitor to log in.
net::awaitable<Result<std::optional<NodeUser>>> AuthManager::currentUser(const net::Request& r) {
  using Out = Result<std::optional<NodeUser>>;
  auto c = requestCookie(r, cookieName_);
  if (!c || c->empty()) co_return Out(std::optional<NodeUser>());
  std::string hash = hashToken(*c);
  auto u = co_await net::offload(pools_.db, [this, &hash] { return sessions_.sessionUser(hash); });
  if (u) co_return Out(std::optional<NodeUser>(std::move(*u)));
  if (isAuthMiss(u.error())) co_return Out(std::optional<NodeUser>());
  co_return Out(u.error());
}

net::awaitable<void> AuthManager::pageGuard(net::Handler next, net::Request& r, net::ResponseWriter& w) {
  auto u = co_await currentUser(r);
  if (!u) co_return co_await writeDetail(w, 500, "会话校验失败: " + u.error().text());
  if (!u->has_value()) {
    loginRedirect(w, r);
    co_return;
  }
  // Attach before calling next, which may read the user through userFromContext.
  withUser(r, std::move(**u));
  co_await next(r, w);
}

net::awaitable<void> AuthManager::sessionAPIGuard(net::Handler next, net::Request& r, net::ResponseWriter& w) {
  auto u = co_await currentUser(r);
  if (!u) co_return co_await writeDetail(w, 500, "会话校验失败: " + u.error().text());
  if (!u->has_value()) co_return co_await writeDetail(w, 401, "请先登录节点账号");
  withUser(r, std::move(**u));
  co_await next(r, w);
}

net::awaitable<void> AuthManager::adminGuard(net::Handler next, net::Request& r, net::ResponseWriter& w) {
  const NodeUser* u = userFromContext(r);
  // A missing user gets the same 403 as one without the admin role.
  if (u == nullptr || !u->isAdmin()) co_return co_await writeDetail(w, 403, "需要管理员权限");
  co_await next(r, w);
}

// The guard coroutines take next by value so that it lives in their frame.
net::Handler AuthManager::requirePage(net::Handler next) {
  // The handler serves many requests, so next is copied for each call, not moved out. It also
  // holds this, so the manager has to outlive the routes.
  return [this, next = std::move(next)](net::Request& r, net::ResponseWriter& w) { return pageGuard(next, r, w); };
}

net::Handler AuthManager::requireSessionAPI(net::Handler next) {
  return [this, next = std::move(next)](net::Request& r, net::ResponseWriter& w) { return sessionAPIGuard(next, r, w); };
}

net::Handler AuthManager::requireAdminAPI(net::Handler next) {
  return [next = std::move(next)](net::Request& r, net::ResponseWriter& w) { return adminGuard(next, r, w); };
}

net::awaitable<void> cleanupSessionsLoop(SessionRepo& sessions, net::asio::thread_pool& db,
                                         std::chrono::nanoseconds period) {
  net::asio::steady_timer timer(co_await net::asio::this_coro::executor);
  for (;;) {
    // Set again after each cleanup, so the period runs from the end of one pass to the start of
    // the next.
    timer.expires_after(period);
    // as_tuple returns a cancelled wait as an error code instead of throwing, and the loop ends
    // quietly.
    auto [ec] = co_await timer.async_wait(net::asio::as_tuple(net::asio::use_awaitable));
    if (ec) co_return;
    auto n = co_await net::offload(db, [&sessions] { return sessions.cleanupSessions(); });
    // A failed pass is not logged; the next period tries again.
    if (n && *n > 0) logf("[node] 清理过期会话 {} 条", *n);
  }
}

}  // namespace vorn
