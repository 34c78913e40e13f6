'use strict';
// The center server: logins (QR code, WeChat QR code, phone code), login
// report from nodes, and the account data read with an access token.

const crypto = require('node:crypto');
const fx = require('./fixtures');
const { sendJSON, sendDetail, methodNotAllowed, params, text, bearer, qrPNG, randomHex } = require('./util');

const PHONE_RE = /^1\d{10}$/;

function createCenter(state) {
  const { users, sessions } = state;

  function userByXcx(xcx) {
    if (!xcx) return null;
    for (const u of users.values()) if (u.xcx_openid === xcx) return u;
    return null;
  }

  function userByAccessToken(at) {
    if (!at) return null;
    for (const u of users.values()) if (u.access_token === at) return u;
    return null;
  }

  // One device number names one account: binding it elsewhere unbinds it here.
  function bindXcx(user, xcx) {
    if (!xcx) return;
    for (const u of users.values()) if (u !== user && u.xcx_openid === xcx) u.xcx_openid = '';
    user.xcx_openid = xcx;
  }

  // Creates or updates the center's record of an account from login data.
  function upsertUser(data, { xcx, saved }) {
    const openid = text(data.openid);
    let u = users.get(openid);
    const created = !u || !u.saved;
    if (!u) {
      u = {
        openid,
        access_token: '',
        xcx_openid: '',
        saved: false,
        currency: fx.startingCurrency(openid),
        exchanged: {},
        created_at: new Date().toISOString(),
      };
      users.set(openid, u);
    }
    for (const k of ['userid', 'token', 'msdktoken', 'nickname', 'login_type', 'user_key']) {
      const v = text(data[k]);
      if (v || u[k] === undefined) u[k] = v;
    }
    if (data.expires_in !== undefined) u.expires_in = Number(data.expires_in) || 0;
    if (Array.isArray(data.roles) && data.roles.length) u.roles = data.roles;
    if (!Array.isArray(u.roles)) u.roles = fx.roles(openid, u.login_type);
    if (!u.nickname) u.nickname = '玩家' + String(u.userid || openid).slice(-4);
    bindXcx(u, xcx);
    if (saved) {
      // Every reported login gets a fresh access token.
      u.access_token = fx.newAccessToken();
      u.saved = true;
    } else if (!u.access_token) {
      u.access_token = fx.newAccessToken();
    }
    u.updated_at = new Date().toISOString();
    return { user: u, created };
  }

  function newSession(kind, xcx, extra = {}) {
    const s = {
      session_id: (kind === 'phone' ? 'ph_' : 'qr_') + randomHex(12),
      kind,
      xcx_openid: xcx,
      created_at: Date.now(),
      polls: 0,
      state: 'waiting',
      data: null,
      confirmed: false,
      ...extra,
    };
    sessions.set(s.session_id, s);
    return s;
  }

  function succeed(s) {
    const seed = s.kind === 'phone' ? 'phone:' + s.phone : s.xcx_openid || s.session_id;
    const id = fx.identity(seed, s.kind);
    s.state = 'success';
    s.data = {
      openid: id.openid,
      userid: id.userid,
      ...fx.credentials(),
      nickname: id.nickname,
      login_type: s.kind,
      roles: id.roles,
    };
    if (s.xcx_openid) s.data.xcx_openid = s.xcx_openid;
  }

  function expiredSession(s) {
    return s.expiredByHand === true || Date.now() - s.created_at > state.config.qrTtlSeconds * 1000;
  }

  // Control: makes unfinished sessions (the named one, or all) expire now.
  function expireSessions(id) {
    const hit = [];
    for (const s of sessions.values()) {
      if ((id && s.session_id !== id) || s.state === 'success' || s.state === 'expired') continue;
      s.expiredByHand = true;
      s.state = 'expired';
      hit.push(s.session_id);
    }
    return hit;
  }

  // --- login ---------------------------------------------------------------

  function qrcode(kind) {
    return (req, res) => {
      const p = params(req);
      const s = newSession(kind, text(p.xcx_openid));
      const png = qrPNG(s.session_id).toString('base64');
      sendJSON(res, 200, {
        session_id: s.session_id,
        // Both forms the pages accept: bare Base64 for QQ, a data URL for WeChat.
        qr_image: kind === 'wx' ? 'data:image/png;base64,' + png : png,
        expires_in: state.config.qrTtlSeconds,
        message: kind === 'wx' ? '请使用微信扫码' : '请使用手机 QQ 扫码',
      });
    };
  }

  function status(req, res) {
    const id = text(req.sim.url.searchParams.get('session_id'));
    if (!id) return sendDetail(res, 400, '缺少 session_id');
    const s = sessions.get(id);
    if (!s) return sendJSON(res, 200, { session_id: id, status: 'expired', message: '登录会话不存在或已过期，请重新获取二维码' });
    if (s.state !== 'success') {
      if (expiredSession(s)) {
        s.state = 'expired';
      } else if (s.kind !== 'phone') {
        s.polls++;
        const { waiting, scanned } = state.config.loginPolls;
        if (s.polls <= waiting) s.state = 'waiting';
        else if (s.polls <= waiting + scanned) s.state = 'scanned';
        else succeed(s);
      }
    }
    const messages = {
      waiting: s.kind === 'phone' ? '等待验证码验证' : '等待扫码',
      scanned: '已扫码，请在手机上确认',
      success: '登录成功',
      expired: '二维码已失效，请重新获取',
    };
    const reply = { session_id: id, status: s.state, message: messages[s.state] };
    if (s.state === 'success') reply.data = s.data;
    sendJSON(res, 200, reply);
  }

  function confirm(req, res) {
    const p = params(req);
    const id = text(p.session_id);
    if (!id) return sendDetail(res, 400, '缺少 session_id');
    const s = sessions.get(id);
    if (!s) return sendDetail(res, 404, '登录会话不存在或已过期');
    if (s.state !== 'success') return sendDetail(res, 409, '登录尚未完成，无法确认');
    const xcx = text(p.xcx_openid) || s.xcx_openid;
    const { user } = upsertUser(s.data, { xcx, saved: false });
    s.confirmed = true;
    sendJSON(res, 200, { ok: true, message: '登录已确认', session_id: id, xcx_openid: xcx, userid: user.userid });
  }

  function sendCode(req, res) {
    const p = params(req);
    const phone = text(p.phone);
    if (!PHONE_RE.test(phone)) return sendDetail(res, 400, '手机号格式不正确');
    const s = newSession('phone', text(p.xcx_openid), { phone, code: state.config.phoneCode });
    sendJSON(res, 200, { session_id: s.session_id, message: '验证码已发送至 ' + phone.slice(0, 3) + '****' + phone.slice(7), expires_in: 300 });
  }

  function verifyCode(req, res) {
    const p = params(req);
    const id = text(p.session_id);
    const code = text(p.code);
    if (!id || !code) return sendDetail(res, 400, '缺少 session_id 或 code');
    const s = sessions.get(id);
    if (!s || s.kind !== 'phone') return sendDetail(res, 404, '验证码会话不存在或已过期');
    if (expiredSession(s) && s.state !== 'success') {
      s.state = 'expired';
      return sendJSON(res, 200, { session_id: id, status: 'expired', message: '验证码已过期，请重新获取' });
    }
    if (code !== s.code) return sendJSON(res, 200, { session_id: id, status: 'error', message: '验证码错误' });
    // A verified phone session also reports success to status polls.
    if (s.state !== 'success') succeed(s);
    const reply = { session_id: id, status: 'success', message: '登录成功' };
    // Without phoneVerifyData the login data is only reported by status polls.
    if (state.config.phoneVerifyData) reply.data = s.data;
    sendJSON(res, 200, reply);
  }

  function tokenByXcx(req, res) {
    const xcx = text(req.sim.url.searchParams.get('xcx_openid'));
    if (!xcx) return sendDetail(res, 400, '缺少 xcx_openid');
    const u = userByXcx(xcx);
    if (!u) return sendJSON(res, 200, { xcx_openid: xcx, found: false, token_expired: false, message: '该设备号没有登录信息' });
    sendJSON(res, 200, {
      xcx_openid: xcx,
      found: true,
      access_token: u.access_token,
      token_expired: state.expired.has(xcx),
      userid: u.userid,
      nickname: u.nickname,
      login_type: u.login_type,
    });
  }

  // --- node report -----------------------------------------------------------

  function keysEqual(a, b) {
    const x = Buffer.from(a);
    const y = Buffer.from(b);
    return x.length === y.length && crypto.timingSafeEqual(x, y);
  }

  function saveLoginUser(req, res) {
    const want = state.config.serviceKey;
    const got = String(req.headers['x-service-key'] || '');
    if (want) {
      if (!got) return sendDetail(res, 401, '缺少 X-Service-Key');
      if (!keysEqual(got, want)) return sendDetail(res, 403, 'X-Service-Key 无效');
    }
    let body;
    try {
      body = JSON.parse(req.sim.bodyText);
    } catch {
      return sendDetail(res, 400, '请求体不是合法的 JSON');
    }
    if (!body || typeof body !== 'object' || Array.isArray(body)) return sendDetail(res, 400, '请求体必须是 JSON 对象');
    const missing = ['openid', 'userid', 'token'].filter((k) => !text(body[k]));
    if (missing.length) return sendDetail(res, 400, '缺少字段: ' + missing.join(', '));
    const { user, created } = upsertUser(body, { xcx: text(body.xcx_openid), saved: true });
    sendJSON(res, 200, {
      ok: true,
      created,
      userid: user.userid,
      openid: user.openid,
      nickname: user.nickname,
      login_type: user.login_type,
      access_token: user.access_token,
      xcx_openid: user.xcx_openid,
    });
  }

  // --- data read with an access token ----------------------------------------

  // Returns the user, or answers 401 and returns null.
  function authed(req, res) {
    const at = bearer(req);
    const u = userByAccessToken(at);
    let why = '';
    if (!at) why = '缺少 access_token，请先登录';
    else if (!u) why = 'access_token 无效或已过期，请重新登录';
    else if (u.xcx_openid && state.expired.has(u.xcx_openid)) why = '登录已过期，请重新登录';
    if (!why) return u;
    sendDetail(res, 401, why);
    return null;
  }

  // The role named by game_roleid, else the main role, else the first one;
  // null after a 404 reply.
  function pickRole(u, roleId, res) {
    const roles = u.roles || [];
    const role = roleId
      ? roles.find((r) => String(r.game_roleid) === roleId)
      : roles.find((r) => r.is_main_role === true) || roles[0];
    if (role) return role;
    sendDetail(res, 404, roleId ? '角色不存在' : '该账号没有角色');
    return null;
  }

  function profile(req, res) {
    const u = authed(req, res);
    if (!u) return;
    sendJSON(res, 200, {
      userid: u.userid,
      openid: u.openid,
      nickname: u.nickname,
      login_type: u.login_type,
      access_token: u.access_token,
      xcx_openid: u.xcx_openid,
      roles: u.roles,
    });
  }

  // With remotePictures, icons are addresses on this server, another origin
  // than the node's, as the real center's are.
  function pictures(req, seed) {
    return 'http://' + req.headers.host + '/api/sim/picture/' + encodeURIComponent(seed) + '.png';
  }

  function roleCard(req, res) {
    const u = authed(req, res);
    if (!u) return;
    const role = pickRole(u, text(req.sim.url.searchParams.get('game_roleid')), res);
    if (!role) return;
    const card = fx.roleCard(role);
    if (state.config.remotePictures) card.role_icon = pictures(req, 'icon:' + role.game_roleid);
    sendJSON(res, 200, card);
  }

  function rewardLogs(req, res) {
    const u = authed(req, res);
    if (u) sendJSON(res, 200, fx.rewardLogs(u));
  }

  function shopList(req, res) {
    const u = authed(req, res);
    if (!u) return;
    const role = pickRole(u, text(req.sim.url.searchParams.get('game_roleid')), res);
    if (!role) return;
    const shop = fx.shopList(u, String(role.game_roleid));
    if (state.config.remotePictures) {
      for (const g of shop.groups) for (const gift of g.gifts) gift.package_icon_url = pictures(req, 'gift:' + gift.exchange_pos);
    }
    sendJSON(res, 200, shop);
  }

  function shopExchange(req, res) {
    const u = authed(req, res);
    if (!u) return;
    const p = params(req);
    const roleId = text(p.game_roleid);
    if (!roleId) return sendJSON(res, 200, { success: false, message: '请先选择角色' });
    const role = pickRole(u, roleId, res);
    if (!role) return;
    const gift = fx.findGift(Number(p.exchange_pos));
    if (!gift) return sendJSON(res, 200, { success: false, message: '商品不存在' });
    const done = (u.exchanged[roleId] ||= {});
    if (gift.limit && (done[gift.exchange_pos] || 0) >= gift.limit) {
      return sendJSON(res, 200, { success: false, message: '本周已兑换过该商品', user_currency_cnt: u.currency });
    }
    if (u.currency < gift.currency) {
      return sendJSON(res, 200, { success: false, message: '营地币不足', user_currency_cnt: u.currency });
    }
    u.currency -= gift.currency;
    done[gift.exchange_pos] = (done[gift.exchange_pos] || 0) + 1;
    sendJSON(res, 200, { success: true, message: '兑换成功：' + gift.package_name, user_currency_cnt: u.currency, exchange_pos: gift.exchange_pos });
  }

  const routes = {
    '/api/login/qrcode': { POST: qrcode('qq') },
    '/api/login/wx-qrcode': { POST: qrcode('wx') },
    '/api/login/status': { GET: status },
    '/api/login/confirm': { POST: confirm },
    '/api/login/phone/send-code': { POST: sendCode },
    '/api/login/phone/verify-code': { POST: verifyCode },
    '/api/login/token-by-xcx': { GET: tokenByXcx },
    '/api/user/save-login-user': { POST: saveLoginUser },
    '/api/user/profile': { GET: profile },
    '/api/user/role-card': { GET: roleCard },
    '/api/user/reward-logs': { GET: rewardLogs },
    '/api/shop/list': { GET: shopList },
    '/api/shop/exchange': { POST: shopExchange },
  };

  // Answers the request when the path is a center operation; false otherwise.
  function handle(req, res) {
    const route = routes[req.sim.path];
    if (!route) return false;
    const method = req.method === 'HEAD' ? 'GET' : req.method;
    const fn = route[method];
    if (!fn) methodNotAllowed(res, Object.keys(route));
    else fn(req, res);
    return true;
  }

  // Seeds an account directly, as if it had logged in and been reported.
  function seedAccount(a) {
    const xcx = text(a.xcx_openid);
    const loginType = text(a.login_type) || 'qq';
    const id = fx.identity(xcx || text(a.openid) || randomHex(8), loginType);
    const data = { ...id, ...fx.credentials(), ...a };
    if (!text(data.openid)) data.openid = id.openid;
    const { user } = upsertUser(data, { xcx, saved: true });
    if (text(a.access_token)) user.access_token = text(a.access_token);
    if (a.currency !== undefined) user.currency = Number(a.currency) || 0;
    // Shapes the pages must show: any number of roles (none included), a
    // chosen main role or none (-1), and shop groups served without gifts.
    if (Array.isArray(a.roles)) user.roles = a.roles;
    else if (Number.isInteger(a.role_count)) user.roles = fx.roles(user.openid, user.login_type, a.role_count);
    if (Number.isInteger(a.main_role)) user.roles = user.roles.map((r, i) => ({ ...r, is_main_role: i === a.main_role }));
    if (Array.isArray(a.empty_shop_groups)) user.emptyShopGroups = a.empty_shop_groups.map(String);
    return user;
  }

  return { handle, seedAccount, userByXcx, expireSessions };
}

module.exports = { createCenter };
