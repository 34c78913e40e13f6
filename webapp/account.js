// Account detail page: one companion account's roles, sign-ins and shop,
// read from the center server with the account's access token.
(function () {
  'use strict';
  var W = window.VORN;
  var el = W.el, enc = W.enc, firstChar = W.firstChar, failMsg = W.failMsg;

  // The operator's mini-program page, and the public host of the game's hero portraits.
  var MP_URL = 'https://mp.vorn.example/';
  var HERO_IMG_BASE = 'https://game.gtimg.vorn.example';
  var LOG_LIMIT = 5;
  var ONLINE = { 1: ['在线', 'on'], 2: ['游戏中', 'ingame'] };
  // Failures worded for who is looking: a node user has the management
  // page, a visitor of the single-login page only a new login.
  var EXPIRED = { member: '该账号登录已过期，请回到账号管理页重新登录后添加', visitor: '该账号登录已过期，请重新登录该账号' };
  var UNBOUND = { member: '该账号未绑定登录信息，请到账号管理页重新添加', visitor: '该账号未绑定登录信息，请重新登录该账号' };
  var STALE = { member: '该账号登录已过期，请到账号管理页重新登录', visitor: '该账号登录已过期，请重新登录该账号' };
  var learned = null;  // settles once signed-in is known

  var state = {
    xcx: '',
    token: '',
    profile: null,
    roleId: '',
    card: null,
    logs: null,
    shop: null,
    dialog: '',
    sheet: '',
    signedIn: false,
  };

  function dialogOpen(name) {
    return W.isModalOpen() && state.dialog === name;
  }

  // Every request carries the access token once known; a 401 means the
  // account's login expired, whichever request saw it.
  function req(path, opts) {
    var o = { auth401: false };
    if (state.token) o.token = state.token;
    for (var k in opts || {}) o[k] = opts[k];
    return W.api(path, o).catch(function (err) {
      if (err && err.status === 401) {
        W.closeModal();
        showFailure(EXPIRED);
      }
      throw err;
    });
  }

  // msg: a text, or a pair of texts for a node user and for a visitor.
  function showFailure(msg) {
    if (msg && typeof msg === 'object') {
      var pair = msg;
      return (learned || Promise.resolve()).then(function () { showFailureNow(state.signedIn ? pair.member : pair.visitor); });
    }
    showFailureNow(msg);
  }

  function showFailureNow(msg) {
    el('main-view').classList.add('hidden');
    el('boot-view').classList.remove('hidden');
    el('boot-spinner').classList.add('hidden');
    el('boot-text').textContent = '账号数据加载失败';
    el('boot-fail').textContent = msg;
    el('boot-fail').classList.remove('hidden');
    el('boot-back').classList.toggle('hidden', !state.signedIn);
    el('boot-single').classList.remove('hidden');
  }

  // The way back to the account list is only for a signed-in node user; a
  // visitor from the single-login page would land on the sign-in page. The
  // single-login info answers either way, so a visitor's console stays clean.
  function learnSignedIn() {
    return W.api('/api/node/single-login', { auth401: false }).then(function (info) {
      state.signedIn = !!(info && info.signed_in === true);
    }, function () {
      state.signedIn = false;
    }).then(function () {
      el('back-list').classList.toggle('hidden', !state.signedIn);
      if (!el('boot-fail').classList.contains('hidden')) el('boot-back').classList.toggle('hidden', !state.signedIn);
    });
  }

  // --- start-up ------------------------------------------------------------------

  function queryXcx() {
    var q = location.search.replace(/^\?/, '').split('&');
    for (var i = 0; i < q.length; i++) {
      var eq = q[i].indexOf('=');
      var key = eq < 0 ? q[i] : q[i].slice(0, eq);
      if (key !== 'xcx') continue;
      try {
        return decodeURIComponent(eq < 0 ? '' : q[i].slice(eq + 1));
      } catch (_) {
        return '';
      }
    }
    return '';
  }

  function loadAccount() {
    var xcx = queryXcx() || W.device.last();
    if (!xcx) {
      showFailure('没有拿到账号设备号：请从账号管理页点「详情」进入，或先在单账号登录页登录一个账号');
      return Promise.resolve();
    }
    state.xcx = xcx;
    el('xcx-openid').textContent = xcx;
    return req('/api/login/token-by-xcx?xcx_openid=' + enc(xcx)).then(function (t) {
      if (!t || !t.access_token) throw Object.assign(new Error(UNBOUND.member), { pair: UNBOUND });
      if (t.token_expired === true) throw Object.assign(new Error(STALE.member), { pair: STALE });
      state.token = String(t.access_token);
      return req('/api/user/profile');
    }).then(function (p) {
      applyProfile(p || {});
      // remembered only now: a mistyped address must not replace the
      // account the visitor had
      W.device.remember(xcx);
      el('boot-view').classList.add('hidden');
      el('main-view').classList.remove('hidden');
    }).catch(function (err) {
      if (err && err.status === 401) return;
      showFailure((err && err.pair) || failMsg(err, '加载失败，请稍后重试'));
    });
  }

  // --- profile and roles -----------------------------------------------------------

  function rolesOf(p) {
    return Array.isArray(p && p.roles) ? p.roles.filter(function (r) { return r && typeof r === 'object'; }) : [];
  }

  function applyProfile(p) {
    state.profile = p;
    el('user-name').textContent = p.nickname || '星港用户';
    el('user-type').textContent = W.LOGIN_TYPE_TEXT[p.login_type] || '已登录';
    el('user-avatar').textContent = firstChar(p.nickname) || '星';
    var roles = rolesOf(p);
    el('role-count').textContent = roles.length ? roles.length + ' 个角色' : '';
    el('role-chips').innerHTML = roles.map(function (r) {
      var id = String(r.game_roleid == null ? '' : r.game_roleid);
      return '<button type="button" class="chip" data-role="' + W.esc(id) + '" aria-pressed="false">' +
        W.esc(r.role_name || '角色 ' + id) +
        (r.is_main_role === true ? ' <i class="dot" title="主角色"></i>' : '') + '</button>';
    }).join('');
    var remembered = W.roleStore.get();
    var start = roles.filter(function (r) { return remembered && String(r.game_roleid) === remembered; })[0] ||
      roles.filter(function (r) { return r.is_main_role === true; })[0] || roles[0];
    if (start) {
      chooseRole(String(start.game_roleid == null ? '' : start.game_roleid));
    } else {
      el('role-card').innerHTML = '<div class="empty">暂无角色信息</div>';
      el('shop-sub').textContent = '暂无角色';
    }
    loadLogs();
  }

  function chooseRole(id) {
    state.roleId = id;
    state.card = null;
    state.shop = null;
    W.roleStore.set(id);
    W.$all('#role-chips .chip').forEach(function (c) {
      var on = c.getAttribute('data-role') === id;
      c.classList.toggle('active', on);
      c.setAttribute('aria-pressed', on ? 'true' : 'false');
    });
    loadRoleCard(id).catch(function () {});
    loadShop(id).catch(function () {});
  }

  // --- role card and battles ----------------------------------------------------------

  function loadRoleCard(id) {
    el('role-card').innerHTML = '<div class="loading">加载角色数据…</div>';
    return req('/api/user/role-card?game_roleid=' + enc(id)).then(function (c) {
      if (state.roleId !== id) return null;
      state.card = c || {};
      drawRoleCard(state.card);
      return state.card;
    }, function (err) {
      if (state.roleId === id && !(err && err.status === 401)) {
        el('role-card').innerHTML = '<div class="empty st-bad">' + W.esc(failMsg(err, '加载失败')) + '</div>';
      }
      throw err;
    });
  }

  function battlesOf(c) {
    return Array.isArray(c && c.battle_list) ? c.battle_list.filter(function (b) { return b && typeof b === 'object'; }) : [];
  }

  function drawRoleCard(c) {
    var online = ONLINE[c.game_online] || ['离线', 'off'];
    var n = battlesOf(c).length;
    var stats = [
      ['胜率', c.win_rate || '—'],
      ['总场次', W.fmtNum(c.total_count)],
      ['英雄', (c.hero_num || 0) + ' / ' + (c.total_hero_num || 0)],
      ['皮肤', (c.skin_num || 0) + ' / ' + (c.total_skin_num || 0)],
      ['贵族', 'V' + (c.nobility_level || 0)],
      ['战力', W.fmtNum(c.total_grade)],
    ];
    el('role-card').innerHTML =
      '<div class="role-card">' +
        (c.role_icon ? '<img class="role-icon" src="' + W.esc(c.role_icon) + '" alt="" data-hide-broken>' : '<div class="role-icon" aria-hidden="true"></div>') +
        '<div class="role-main">' +
          '<div class="role-name">' + W.esc(c.role_name || '未知角色') + '</div>' +
          '<div class="role-tags"><span class="tag role">' + W.esc(c.job_name || '暂无段位') + '</span>' +
          '<span class="tag online-' + online[1] + '">' + online[0] + '</span></div>' +
        '</div>' +
      '</div>' +
      '<div class="stats-grid">' + stats.map(function (s) {
        return '<div class="stat"><div class="stat-value">' + W.esc(s[1]) + '</div><div class="stat-label">' + s[0] + '</div></div>';
      }).join('') + '</div>' +
      '<button type="button" class="btn ghost block battle-btn" data-action="battle">最近战绩' + (n ? '（' + n + '）' : '') +
      ' <span aria-hidden="true">›</span></button>';
  }

  function battlesHTML(c) {
    var list = battlesOf(c);
    if (!list.length) return '<div class="empty">暂无最近战绩</div>';
    return '<ul class="battle-list">' + list.map(function (b) {
      var hero = b.hero_id ? String(b.hero_id) : '';
      var img = hero
        ? '<img class="hero-img" src="' + W.esc(HERO_IMG_BASE + '/images/yxzj/img201606/heroimg/' + enc(hero) + '/' + enc(hero) + '.jpg') + '" alt="" data-hide-broken>'
        : '';
      var kda = (b.killcnt || 0) + ' / ' + (b.deadcnt || 0) + ' / ' + (b.assistcnt || 0);
      var when = String(b.dt_event_time || '').replace('T', ' ').slice(0, 16);
      return '<li class="battle">' + img +
        '<div class="battle-main"><div class="battle-hero">' + W.esc(b.desc || '英雄 ' + hero) + '</div>' +
        '<div class="battle-sub">' + W.esc(b.map_name || '') + ' · ' + W.esc(when) + '</div></div>' +
        '<div class="battle-kda">' + W.esc(kda) + '</div></li>';
    }).join('') + '</ul>';
  }

  function openBattles() {
    state.dialog = 'battle';
    if (state.card) {
      W.openModal('最近战绩', battlesHTML(state.card));
      return;
    }
    W.openModal('最近战绩', '<div class="loading">加载中…</div>');
    if (!state.roleId) {
      W.modalBody(battlesHTML(null));
      return;
    }
    loadRoleCard(state.roleId).then(function (c) {
      if (c && dialogOpen('battle')) W.modalBody(battlesHTML(c));
    }, function (err) {
      if (dialogOpen('battle')) W.modalBody('<div class="empty st-bad">' + W.esc(failMsg(err, '加载失败')) + '</div>');
    });
  }

  // --- sign-in log ---------------------------------------------------------------------

  function logsOf(l) {
    return Array.isArray(l && l.logs) ? l.logs.filter(function (e) { return e && typeof e === 'object'; }) : [];
  }

  function loadLogs() {
    return req('/api/user/reward-logs').then(function (l) {
      state.logs = l || {};
      el('sign-count').textContent = W.fmtNum(state.logs.auto_sign_count || 0);
      var n = logsOf(state.logs).length;
      el('logs-sub').textContent = n ? '最新 ' + Math.min(LOG_LIMIT, n) + ' 条记录' : '暂无记录';
      return state.logs;
    }, function (err) {
      if (!(err && err.status === 401)) W.toast(failMsg(err, '加载失败'), 'error');
      throw err;
    });
  }

  function logsHTML(l) {
    var list = logsOf(l).slice(0, LOG_LIMIT);
    if (!list.length) return '<div class="empty">暂无签到日志</div>';
    return '<ul class="log-list">' + list.map(function (e) {
      return '<li><span class="log-date">' + W.esc(e.log_date || '') + '</span>' +
        '<span class="log-summary">' + W.esc(e.summary || '无奖励记录') + '</span></li>';
    }).join('') + '</ul>';
  }

  function openLogs() {
    state.dialog = 'logs';
    if (state.logs) {
      W.openModal('签到日志', logsHTML(state.logs));
      return;
    }
    W.openModal('签到日志', '<div class="loading">加载中…</div>');
    loadLogs().then(function (l) {
      if (dialogOpen('logs')) W.modalBody(logsHTML(l));
    }, function (err) {
      if (dialogOpen('logs')) W.modalBody('<div class="empty st-bad">' + W.esc(failMsg(err, '加载失败')) + '</div>');
    });
  }

  // --- shop --------------------------------------------------------------------------

  function loadShop(id) {
    return req('/api/shop/list?game_roleid=' + enc(id)).then(function (s) {
      if (state.roleId !== id) return null;
      state.shop = s || {};
      var coins = W.fmtNum(state.shop.user_currency_cnt);
      el('coin-count').textContent = coins;
      el('shop-sub').textContent = '当前 ' + coins + ' 营地币';
      return state.shop;
    }, function (err) {
      if (state.roleId === id && !(err && err.status === 401)) el('shop-sub').textContent = '商城加载失败';
      throw err;
    });
  }

  function isWeekly(g) {
    return String(g.group_key) === '2' || String(g.group_label || '').indexOf('周') >= 0;
  }

  function balance() {
    return Number(state.shop && state.shop.user_currency_cnt) || 0;
  }

  // A gift the balance cannot cover keeps its button, disabled, with the
  // shortfall beside it rather than a refusal after the tap.
  function giftHTML(g) {
    var price = Number(g.currency) || 0;
    var short = price - balance();
    var pos = W.esc(g.exchange_pos);
    return '<div class="gift">' +
      (g.package_icon_url ? '<img src="' + W.esc(g.package_icon_url) + '" alt="" data-hide-broken>' : '') +
      '<div class="gift-name">' + W.esc(g.package_name || '道具') + '</div>' +
      '<div class="gift-meta">' + W.esc(g.package_desc || '') + '</div>' +
      (short > 0 ? '<div class="gift-short" id="gift-short-' + pos + '">营地币不足，还差 ' + W.fmtNum(short) + '</div>' : '') +
      '<div class="gift-foot"><span class="gift-price">' + W.esc(g.currency) + ' 币</span>' +
      '<button type="button" class="btn gold tiny" data-action="exchange" data-pos="' + pos + '"' +
      (short > 0 ? ' disabled aria-describedby="gift-short-' + pos + '"' : '') + '>兑换</button></div>' +
    '</div>';
  }

  function sheetHTML(groups) {
    if (!groups.length) return '<div class="empty">暂无可兑换商品</div>';
    return groups.map(function (g) {
      return '<div class="gift-group">' +
        (groups.length > 1 ? '<h3 class="gift-group-title">' + W.esc(g.group_label || '兑换') + '</h3>' : '') +
        '<div class="gift-grid">' + g.gifts.map(giftHTML).join('') + '</div></div>';
    }).join('');
  }

  function giftAt(pos) {
    var found = null;
    (Array.isArray(state.shop && state.shop.groups) ? state.shop.groups : []).forEach(function (g) {
      (g && Array.isArray(g.gifts) ? g.gifts : []).forEach(function (x) {
        if (!found && x && String(x.exchange_pos) === String(pos)) found = x;
      });
    });
    return found;
  }

  function shopHTML(s) {
    s = s || {};
    var sheets = { week: [], period: [] };
    (Array.isArray(s.groups) ? s.groups : []).forEach(function (g) {
      if (!g || !Array.isArray(g.gifts) || !g.gifts.length) return;
      g = { group_key: g.group_key, group_label: g.group_label, gifts: g.gifts.filter(function (x) { return x && typeof x === 'object'; }) };
      sheets[isWeekly(g) ? 'week' : 'period'].push(g);
    });
    var active = state.sheet || (sheets.week.length ? 'week' : 'period');
    var tab = function (key, label) {
      var on = key === active;
      return '<button type="button" class="sheet-tab' + (on ? ' active' : '') + '" role="tab" id="sheet-tab-' + key + '" aria-controls="sheet-panel-' + key +
        '" aria-selected="' + on + '" tabindex="' + (on ? 0 : -1) + '" data-sheet="' + key + '">' + label + '</button>';
    };
    var panel = function (key) {
      return '<div class="sheet-panel' + (key === active ? '' : ' hidden') + '" role="tabpanel" id="sheet-panel-' + key + '" aria-labelledby="sheet-tab-' + key +
        '" data-panel="' + key + '">' + sheetHTML(sheets[key]) + '</div>';
    };
    return '<div class="sheet-tabs" role="tablist">' + tab('week', '本周兑换') + tab('period', '本期兑换') + '</div>' +
      '<div class="shop-balance"><span class="coin" aria-hidden="true">币</span><strong>' + W.fmtNum(s.user_currency_cnt) + '</strong><span>当前营地币</span></div>' +
      panel('week') + panel('period');
  }

  function openShop() {
    state.dialog = 'shop';
    state.sheet = '';
    if (state.shop) {
      W.openModal('兑换商城', shopHTML(state.shop));
      return;
    }
    W.openModal('兑换商城', '<div class="loading">加载中…</div>');
    if (!state.roleId) {
      W.modalBody(shopHTML(null));
      return;
    }
    loadShop(state.roleId).then(function (s) {
      if (s && dialogOpen('shop')) W.modalBody(shopHTML(s));
    }, function (err) {
      if (dialogOpen('shop')) W.modalBody('<div class="empty st-bad">' + W.esc(failMsg(err, '商城加载失败')) + '</div>');
    });
  }

  function switchSheet(key) {
    state.sheet = key;
    W.markTabs(W.$('#modal-body [role="tablist"]'), W.$('#modal-body [data-sheet="' + key + '"]'));
    W.$all('#modal-body [data-panel]').forEach(function (p) {
      p.classList.toggle('hidden', p.getAttribute('data-panel') !== key);
    });
  }

  // Coins are spent only after a confirmation naming the gift and its price;
  // either answer comes back to the shop on the sheet the user was on.
  function confirmExchange(btn) {
    var pos = btn.getAttribute('data-pos');
    var g = giftAt(pos) || {};
    var name = g.package_name || '道具';
    state.dialog = 'confirm';  // a shop reload meanwhile must not draw over the question
    W.confirmModal('确认兑换', '用 ' + W.fmtNum(g.currency) + ' 营地币兑换「' + name + '」？\n兑换后营地币不退回。', '兑换').then(function (yes) {
      state.dialog = 'shop';
      W.openModal('兑换商城', shopHTML(state.shop));
      if (!yes) return;
      var again = W.$all('#modal-body [data-action="exchange"]').filter(function (b) { return b.getAttribute('data-pos') === pos; })[0];
      if (again && !again.disabled) exchange(again, pos);
    });
  }

  function exchange(btn, pos) {
    var roleId = state.roleId;
    btn.disabled = true;
    req('/api/shop/exchange', {
      method: 'POST',
      body: { exchange_pos: Number(pos), game_roleid: roleId || null },
    }).then(function (r) {
      r = r || {};
      var ok = r.success === true;
      W.toast(r.message || (ok ? '兑换成功' : '兑换失败'), ok ? '' : 'error');
      if (!ok || !roleId) return null;
      return loadShop(roleId).then(function (s) {
        if (s && dialogOpen('shop')) W.modalBody(shopHTML(s));
      });
    }).catch(function (err) {
      if (!(err && err.status === 401)) W.toast(failMsg(err, '兑换失败'), 'error');
    }).then(function () {
      btn.disabled = false;
    });
  }

  // --- events ------------------------------------------------------------------------

  function onClick(e) {
    var t = e.target instanceof Element ? e.target : null;
    if (!t) return;
    var sheet = t.closest('[data-sheet]');
    if (sheet) return switchSheet(sheet.getAttribute('data-sheet'));
    var chip = t.closest('#role-chips [data-role]');
    if (chip) return chooseRole(chip.getAttribute('data-role'));
    var act = t.closest('[data-action]');
    if (!act) return;
    var a = act.getAttribute('data-action');
    if (a === 'battle') openBattles();
    else if (a === 'logs') openLogs();
    else if (a === 'shop') openShop();
    else if (a === 'exchange' && !act.disabled) confirmExchange(act);
  }

  function start() {
    W.initModalEvents();
    el('mp-link').href = MP_URL;
    document.addEventListener('click', onClick);
    W.tabKeys(el('modal-body'), function (t) {
      if (t.hasAttribute('data-sheet')) switchSheet(t.getAttribute('data-sheet'));
    });
    // A picture that fails to load is hidden rather than shown broken.
    document.addEventListener('error', function (e) {
      var t = e.target;
      if (t && t.tagName === 'IMG' && t.hasAttribute('data-hide-broken')) t.classList.add('hidden');
    }, true);
    el('xcx-copy').addEventListener('click', function () {
      W.copyText(state.xcx).then(
        function () { W.toast('已复制设备号'); },
        function () { W.toast('复制失败，请长按手动选择', 'error'); }
      );
    });
    el('account-forget').addEventListener('click', function () {
      W.confirmModal('忘记此账号', '本机浏览器将不再记住该账号，之后可在单账号登录页登录其它账号。\n账号本身仍保存在节点上，不会被删除。', '忘记').then(function (yes) {
        if (!yes) return;
        W.device.forget();
        location.href = './single_login?switch=1';
      });
    });
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState !== 'visible' || !state.token || !state.profile) return;
      loadLogs().catch(function () {});
      if (state.roleId) loadShop(state.roleId).catch(function () {});
    });
    learned = learnSignedIn();
    loadAccount();
  }

  W.onReady(start);
})();
