// The sign-in endpoints under /api/auth/ and the login page's session check.
#include <boost/json/object.hpp>

#include "auth/auth.h"
#include "auth/user_view.h"
#include "base/json.h"
#include "base/text.h"
#include "net/reply.h"
#include "base/logging.h"
#include "web/webapp.h"

namespace vorn {

namespace {

constexpr size_t kAuthBodyLimit = 65536;

// Text fields of a JSON object body; absent keys and null stay empty.
Result<std::vector<std::string>> textFields(const boost::json::value& body, std::initializer_list<const char*> keys) {
  // One slot per key, in the order the keys were given, whether or not the body has them; callers
  // pick fields by position, so their indexes must follow their key lists.
  std::vector<std::string> out(keys.size());
  // A JSON null body reads like an empty object, which leaves it to the caller's own checks to
  // refuse missing fields.
  if (body.is_null()) return out;
  if (!body.is_object()) return Error(std::string("json: cannot unmarshal ") + json::kindName(body) + " into object");
  size_t i = 0;
  for (const char* k : keys) {
    const auto* v = json::findKey(body.get_object(), k);
    if (v != nullptr && !v->is_null()) {
      if (!v->is_string())
        return Error(std::string("json: cannot unmarshal ") + json::kindName(*v) + " into field " + k + " of type string");
      out[i].assign(v->get_string().data(), v->get_string().size());
    }
    ++i;
  }
  return out;
}

// Caller-supplied text in a log line: control bytes escaped, so that no
// line can be forged.
std::string logSafe(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    // A newline (0x0a) becomes the four characters \x0a. The loop variable must be unsigned: as
    // signed char, UTF-8 bytes from 0x80 up would be negative and count as control bytes.
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

net::awaitable<void> writeOk(net::ResponseWriter& w, boost::json::object o) {
  // Set last, so it replaces an "ok" the caller may have put in.
  o["ok"] = true;
  json::Writer j;
  j.value(boost::json::value(std::move(o)));
  co_await writeJSON(w, 200, j);
}

net::awaitable<void> writeUnbuilt(net::ResponseWriter& w) { co_await writeDetail(w, 501, "该功能尚未启用"); }

}  // namespace

net::awaitable<void> WebApp::loginPage(net::Request& r, net::ResponseWriter& w) const {
  std::string next = sanitizeNext(r.queryValue("next"));
  if (auth_ != nullptr) {
    auto u = co_await auth_->currentUser(r);
    // The outer test is for a lookup that worked, the inner for a user found. A failed lookup
    // therefore still shows the sign-in form.
    if (u && u->has_value()) {
      redirectRelative(w, next.empty() ? "batch_login" : next);
      co_return;
    }
  }
  co_await serveHTML(r, w, "login.html");
}

net::awaitable<void> WebApp::apiLogin(net::Request& r, net::ResponseWriter& w) const {
  if (auth_ == nullptr) co_return co_await writeUnbuilt(w);
  // Refused before the body is read.
  if (!sameOrigin(r) || !requireJSONBody(r)) co_return co_await writeDetail(w, 403, "请求来源或内容类型不合法");
  auto body = co_await decodeBody(r, kAuthBodyLimit);
  if (!body) co_return co_await writeDetail(w, 400, "请求体解析失败: " + body.error().text());
  auto f = textFields(*body, {"username", "password", "next"});
  if (!f) co_return co_await writeDetail(w, 400, "请求体解析失败: " + f.error().text());
  std::string& name = (*f)[0];
  std::string& password = (*f)[1];
  // Only the name is trimmed for this test: a password made of spaces counts as filled in.
  if (text::trim(name).empty() || password.empty()) co_return co_await writeDetail(w, 400, "请填写用户名与口令");

  std::string ip = auth_->clientAddress(r);
  auto u = co_await auth_->login(w, r, name, password);
  // Forbidden is how login reports a refused sign-in, answered with 401 further down. Other errors
  // are faults in the process and go out through writeErrorReply.
  if (!u && !u.error().is(ErrKind::Forbidden)) {
    logf("[auth] 登录出错 user={} ip={}: {}", logSafe(text::trim(name)), logSafe(ip), u.error().text());
    co_return co_await writeErrorReply(w, u.error());
  }
  if (!u) {
    logf("[auth] 登录失败 user={} ip={}: {}", logSafe(text::trim(name)), logSafe(ip), u.error().text());
    co_return co_await writeDetail(w, 401, u.error().text());
  }
  logf("[auth] 登录成功 user={}(id={}) role={} ip={}", u->username, u->id, u->role, logSafe(ip));
  boost::json::object o;
  o["user"] = userView(*u);
  o["previous_login_at"] = u->previousLoginAt;
  o["next"] = sanitizeNext((*f)[2]);
  co_await writeOk(w, std::move(o));
}

net::awaitable<void> WebApp::apiLogout(net::Request& r, net::ResponseWriter& w) const {
  if (auth_ == nullptr) co_return co_await writeUnbuilt(w);
  if (!sameOrigin(r)) co_return co_await writeDetail(w, 403, "请求来源不合法");
  // The user is looked up before logout ends the session, as the log line needs the name. A caller
  // without a session still gets ok.
  auto u = co_await auth_->currentUser(r);
  if (u && u->has_value()) logf("[auth] 退出登录 user={}", (*u)->username);
  co_await auth_->logout(w, r);
  co_await writeOk(w, {});
}

net::awaitable<void> WebApp::apiMe(net::Request& r, net::ResponseWriter& w) const {
  const NodeUser* u = userFromContext(r);
  if (u == nullptr) co_return co_await writeDetail(w, 401, "请先登录节点账号");
  boost::json::object o;
  o["node_id"] = cfg_.nodeID;
  o["version"] = cfg_.version;
  o["user"] = userView(*u);
  // beside the user object, whose keys stay as they are
  o["previous_login_at"] = u->previousLoginAt;
  co_await writeOk(w, std::move(o));
}

net::awaitable<void> WebApp::apiChangePassword(net::Request& r, net::ResponseWriter& w) const {
  if (auth_ == nullptr) co_return co_await writeUnbuilt(w);
  const NodeUser* me = userFromContext(r);
  if (me == nullptr) co_return co_await writeDetail(w, 401, "请先登录节点账号");
  if (!sameOrigin(r) || !requireJSONBody(r)) co_return co_await writeDetail(w, 403, "请求来源或内容类型不合法");
  auto body = co_await decodeBody(r, kAuthBodyLimit);
  if (!body) co_return co_await writeDetail(w, 400, "请求体解析失败: " + body.error().text());
  auto f = textFields(*body, {"old_password", "new_password"});
  if (!f) co_return co_await writeDetail(w, 400, "请求体解析失败: " + f.error().text());
  const std::string& old_pw = (*f)[0];
  const std::string& new_pw = (*f)[1];

  UserRepo& users = auth_->users();
  net::WorkerPools& pools = auth_->pools();
  // Copied out, along with the references above, so that the work on the pools needs nothing from
  // the request's user.
  int64_t id = me->id;
  // The row is read again so that the old password is checked against the hash stored now, not the
  // one loaded with the request.
  auto fresh = co_await net::offload(pools.db, [&users, id] { return users.getUserByID(id); });
  if (!fresh) co_return co_await writeErrorReply(w, fresh.error());
  const std::string& hash = fresh->passwordHash;
  // The lambda refers to locals of this coroutine; they stay alive because it is suspended until
  // the work is done.
  bool ok = co_await net::offload(pools.hash, [&hash, &old_pw] { return verifyPassword(hash, old_pw); });
  if (!ok) co_return co_await writeDetail(w, 401, "原口令不正确");
  // setUserPassword checks the rules as well, but checking here answers a bad password with 400
  // and spares the trip to the pool.
  if (auto st = validatePassword(new_pw); !st) co_return co_await writeDetail(w, 400, st.error().text());
  // Hashing dominates this write, so it runs on the hash pool.
  auto set = co_await net::offload(pools.hash, [&users, id, &new_pw] { return users.setUserPassword(id, new_pw); });
  if (!set) co_return co_await writeErrorReply(w, set.error());
  logf("[auth] 用户 {} 修改了口令", fresh->username);
  // Whoever holds another session of this user must sign in with the new one.
  auto ended = co_await auth_->endOtherSessions(r, id);
  if (!ended) logf("[auth] 注销用户 {} 的其他会话失败: {}", fresh->username, ended.error().text());
  boost::json::object o;
  o["sessions_ended"] = ended ? *ended : 0;
  co_await writeOk(w, std::move(o));
}

}  // namespace vorn
