// Account management page: the API credential, the quota summary and the
// signed-in node user's companion accounts.
(function () {
  'use strict';
  var W = window.VORN;
  var el = W.el, enc = W.enc, firstChar = W.firstChar, failMsg = W.failMsg;

  // The operator's documentation of the two metered endpoints.
  var DOC_URLS = {
    rank: 'https://docs.vorn.example/api/searchherobyadcode',
    role: 'https://docs.vorn.example/api/searchrolenameinfo',
  };
  var QUOTA_POLL_MS = 30000;
  var TICK_MS = 1000;
  var SEARCH_SETTLE_MS = 320;
  var REMARK_MAX = 32;
  // Each status costs up to two requests at once; two accounts at a time
  // leave the browser's six connections room for the user's own actions.
  var STATUS_WORKERS = 2;
  var SESSION_LOST = '请先登录节点账号';

  var state = {
    user: null,
    scope: 'self',
    list: [],
    keyword: '',
    limit: 0,
    windowSeconds: 3600,
    nextReset: 0,
    status: {},
    tokenShown: false,
    previousLogin: 0,
    owners: null,  // user id -> user name, read for the all scope
  };
  var cards = new Map(); // device number -> card element of the current drawing
  var statusQueue = [];
  var statusBusy = 0;
  var statusGen = 0;
  var widget = null;
  var searchTimer = 0;

  function isSessionLost(err) {
    return err && err.status === 401 && err.message === SESSION_LOST;
  }

  function accountOf(xcx) {
    for (var i = 0; i < state.list.length; i++) if (state.list[i].xcx_openid === xcx) return state.list[i];
    return null;
  }

  // --- top bar and credential card -------------------------------------------

  function drawUser() {
    var u = state.user || {};
    el('node-username').textContent = u.username || '—';
    el('node-role').textContent = u.is_admin ? '管理员' : '普通用户';
    el('node-avatar').textContent = (firstChar(u.username) || '节').toUpperCase();
    // the sign-in before this one: the latest is the one just made
    var meta = el('node-meta');
    meta.textContent = '';
    if (state.previousLogin) {
      var when = document.createElement('span');
      when.className = 'meta-when';
      when.textContent = '上次登录 ' + W.fmtDateTime(state.previousLogin);
      meta.appendChild(when);
    }
    var own = document.createElement('span');
    own.className = 'meta-own';
    own.textContent = '账号与额度均为该用户名下';
    meta.appendChild(own);
    el('scope-switch').classList.toggle('hidden', !u.is_admin);
  }

  function drawCred() {
    var token = (state.user && state.user.api_token) || '';
    el('cred-token').textContent = token ? (state.tokenShown ? token : W.maskSecret(token)) : '—';
    el('cred-token').classList.toggle('shown', !!token && state.tokenShown);
    var at = state.user && state.user.api_token_at;
    el('cred-at').textContent = '生成于 ' + (at ? W.fmtDateTime(at) : '—');
    el('cred-toggle').textContent = state.tokenShown ? '隐藏' : '显示完整';
    el('cred-toggle').disabled = !token;
    el('cred-copy').disabled = !token;
    drawExample();
  }

  function drawEndpoints() {
    var base = location.origin + W.API_BASE;
    el('cred-url-rank').textContent = base + '/searchherobyadcode';
    el('cred-url-role').textContent = base + '/searchrolenameinfo';
    drawExample();
    el('cred-doc-rank').href = DOC_URLS.rank;
    el('cred-doc-role').href = DOC_URLS.role;
  }

  // The example on screen shows the token only while the card shows it in
  // full; the copied one always carries it, ready to run.
  function exampleText(full) {
    var token = (state.user && state.user.api_token) || '';
    var shown = token && (full || state.tokenShown) ? token : '<凭证>';
    return 'curl -H "Authorization: Bearer ' + shown + '" \\\n  \'' + location.origin + W.API_BASE + '/searchherobyadcode?hero_id=105&adcode=440300\'';
  }

  function drawExample() {
    el('cred-example').textContent = exampleText(false);
  }

  function bindCred() {
    el('cred-example-copy').addEventListener('click', function () {
      W.copyText(exampleText(true)).then(
        function () { W.toast('示例已复制'); },
        function () { W.toast('复制失败，请长按手动选择', 'error'); }
      );
    });
    el('cred-toggle').addEventListener('click', function () {
      state.tokenShown = !state.tokenShown;
      drawCred();
    });
    el('cred-copy').addEventListener('click', function () {
      var token = state.user && state.user.api_token;
      if (!token) return;
      W.copyText(token).then(
        function () { W.toast('凭证已复制'); },
        function () { W.toast('复制失败，请长按手动选择', 'error'); }
      );
    });
    el('cred-reset').addEventListener('click', function () {
      W.confirmModal('重置接口凭证', '重置后旧凭证立即失效，所有正在使用它的调用方都会失败。确定继续？', '重置').then(function (yes) {
        if (!yes) return;
        W.api('/api/node/token/reset', { method: 'POST' }).then(
          function (r) {
            if (r && r.user) state.user = r.user;
            state.tokenShown = true;
            drawCred();
            W.toast('凭证已重置，请更新调用方');
          },
          function (err) { W.toast(failMsg(err, '重置失败'), 'error'); }
        );
      });
    });
  }

  // --- quota -------------------------------------------------------------------

  function limitOf(a) {
    return Number(a.ranklist_limit) || state.limit || 100;
  }

  function remainingOf(a) {
    if (a.ranklist_remaining != null) return Number(a.ranklist_remaining) || 0;
    return limitOf(a) - (Number(a.ranklist_used) || 0);
  }

  function exhaustedOf(a) {
    return a.ranklist_exhausted === true || remainingOf(a) <= 0;
  }

  function drawQuotaCard() {
    el('quota-limit').textContent = '每账号 ' + (state.limit || '—') + ' 次 / ' + W.windowText(state.windowSeconds);
    var enabled = 0;
    var used = 0;
    var remaining = 0;
    var exhausted = 0;
    var usable = 0;
    state.list.forEach(function (a) {
      if (a.enabled) enabled++;
      used += Number(a.ranklist_used) || 0;
      remaining += remainingOf(a);
      if (a.enabled) usable += Math.max(0, remainingOf(a));
      if (exhaustedOf(a)) exhausted++;
    });
    // the written remainder counts disabled accounts too: say so, and what
    // the calls can still use
    var off = enabled < state.list.length;
    el('quota-remaining-label').textContent = off ? '剩余额度（含停用）' : '剩余额度';
    el('quota-usable').textContent = off ? '其中可用 ' + W.fmtNum(usable) : '';
    el('quota-usable').classList.toggle('hidden', !off);
    el('quota-accounts').textContent = W.fmtNum(enabled);
    el('quota-used').textContent = W.fmtNum(used);
    el('quota-remaining').textContent = W.fmtNum(remaining);
    el('quota-exhausted').textContent = W.fmtNum(exhausted);
  }

  function quotaInner(a) {
    var reset = Number(a.ranklist_reset_unix) || 0;
    return '<span class="aq-label">接口额度</span>' +
      '<span class="aq-value' + (exhaustedOf(a) ? ' aq-full' : '') + '">剩余 <b>' + W.esc(remainingOf(a)) + '</b>/' + W.esc(limitOf(a)) + '</span>' +
      '<span class="reset-at">恢复 ' + (reset ? W.fmtClock(reset) : '—') + '</span>' +
      '<span class="countdown">' + countdownText(reset) + '</span>';
  }

  function countdownText(reset) {
    if (!reset) return '';
    var left = reset - W.nowSec();
    return left > 0 ? '（' + W.fmtCountdown(left) + ' 后恢复）' : '（已恢复）';
  }

  function drawQuotaLine(a) {
    var card = cards.get(a.xcx_openid);
    if (!card) return;
    var line = card.querySelector('.aq-line');
    line.setAttribute('data-quota-reset', String(Number(a.ranklist_reset_unix) || 0));
    line.innerHTML = quotaInner(a);
  }

  function tick() {
    var lines = el('account-list').querySelectorAll('.aq-line');
    for (var i = 0; i < lines.length; i++) {
      var reset = Number(lines[i].getAttribute('data-quota-reset')) || 0;
      var cd = lines[i].querySelector('.countdown');
      var t = countdownText(reset);
      if (cd && cd.textContent !== t) cd.textContent = t;
    }
  }

  function quotaPoll() {
    var q = state.scope === 'all' ? '?scope=all' : '';
    return W.api('/api/node/quota' + q).then(function (r) {
      if (!r) return;
      if (r.limit != null) state.limit = Number(r.limit) || 0;
      if (r.window_seconds != null) state.windowSeconds = Number(r.window_seconds) || 3600;
      state.nextReset = Number(r.next_reset_unix) || 0;
      var items = {};
      (Array.isArray(r.items) ? r.items : []).forEach(function (it) {
        if (it && it.key != null) items[it.key] = it;
      });
      state.list.forEach(function (a) {
        var it = items[a.xcx_openid];
        if (!it) return;
        a.ranklist_used = Number(it.used) || 0;
        a.ranklist_remaining = Number(it.remaining) || 0;
        a.ranklist_exhausted = it.exhausted === true;
        a.ranklist_reset_unix = Number(it.reset_unix) || 0;
        drawQuotaLine(a);
      });
      drawQuotaCard();
    }, function () {});
  }

  // --- the list ----------------------------------------------------------------

  function statusHTML(xcx) {
    var s = state.status[xcx];
    if (!s) return '状态加载中…';
    if (s.error) return '<span class="st-bad">' + W.esc(s.error) + '</span>';
    return '剩余签到 <b>' + W.esc(s.sign) + '</b> 次 · 角色 <b>' + W.esc(s.roles) + '</b> 个 · <span class="st-ok">正常</span>';
  }

  function cardHTML(a) {
    var xcx = a.xcx_openid || '';
    var nick = a.nickname || '';
    var invalid = !!Number(a.token_invalid_at);
    var reset = Number(a.ranklist_reset_unix) || 0;
    var invalidTip = a.token_invalid_reason || '上游判定该账号的营地 Token 已失效，接口调用时会跳过它';
    return '<article class="account-card' + (a.enabled ? '' : ' off') + '" data-xcx="' + W.esc(xcx) + '">' +
      '<div class="account-head">' +
        '<div class="avatar ac-avatar" aria-hidden="true">' + W.esc(firstChar(nick || '未知昵称')) + '</div>' +
        '<div class="ac-main">' +
          '<div class="ac-title">' +
            '<span class="ac-name" title="' + W.esc(nick || '未知昵称') + '">' + W.esc(nick || '未知昵称') + '</span>' +
            '<span class="tag type">' + W.esc(W.LOGIN_TYPE_TEXT[a.login_type] || '已登录') + '</span>' +
            '<span class="off-badge' + (a.enabled ? ' hidden' : '') + '">已停用</span>' +
            (invalid ? '<span class="warn-badge" title="' + W.esc(invalidTip) + '">Token 已过期</span>' : '') +
          '</div>' +
          '<button type="button" class="xcx-line" data-act="copy" title="点击复制设备号（UID）">' +
            '<span class="xcx-label">UID</span><span class="xcx-text">' + W.esc(xcx) + '</span><span class="xcx-copy">复制</span>' +
          '</button>' +
        '</div>' +
        '<label class="switch" title="启用 / 停用">' +
          '<input type="checkbox" data-act="toggle" aria-label="启用 / 停用"' + (a.enabled ? ' checked' : '') + '>' +
          '<span class="track" aria-hidden="true"></span>' +
        '</label>' +
      '</div>' +
      ownerHTML(a) +
      '<div class="remark-line">' + remarkHTML(a.remark) + '</div>' +
      '<div class="status-line">' + statusHTML(xcx) + '</div>' +
      '<div class="aq-line" data-quota-reset="' + reset + '">' + quotaInner(a) + '</div>' +
      '<div class="spark-line"><span class="spark-label">24 小时调用</span>' +
        '<div class="spark" role="img" aria-label="近 24 小时调用" data-spark="' + W.esc(xcx) + '"></div><span class="spark-total">…</span></div>' +
      '<div class="account-actions">' +
        '<button type="button" class="btn ghost tiny" data-act="detail">详情</button>' +
        '<button type="button" class="btn ghost tiny" data-act="remark">备注</button>' +
        '<button type="button" class="btn ghost tiny" data-act="refresh">刷新</button>' +
        (invalid ? '<button type="button" class="btn ghost tiny" data-act="clear">清除标记</button>' : '') +
        '<button type="button" class="btn danger tiny" data-act="delete">删除</button>' +
      '</div>' +
    '</article>';
  }

  // A remark of any length keeps to one line; the whole text is its tooltip
  // and the remark dialog's field.
  function remarkHTML(remark) {
    return remark ? '备注 <b title="' + W.esc(remark) + '">' + W.esc(remark) + '</b>' : '<span class="dim">未填写备注</span>';
  }

  function ownerName(a) {
    return (state.owners && state.owners[a.owner_user_id]) || '';
  }

  function ownerHTML(a) {
    if (state.scope !== 'all') return '';
    var name = ownerName(a);
    return '<div class="owner-line">归属 <b title="' + W.esc(name) + '">' + W.esc(name || '用户 #' + (a.owner_user_id || '—')) + '</b></div>';
  }

  // Administrators read the node users once, for the owner names of the all scope.
  function loadOwners() {
    if (state.owners || !(state.user && state.user.is_admin)) return Promise.resolve();
    return W.api('/api/node/users').then(function (r) {
      var m = {};
      ((r && r.users) || []).forEach(function (u) { if (u) m[u.id] = u.username || ''; });
      state.owners = m;
    }, function () {});
  }

  // One assignment per drawing, whatever the number of accounts.
  function drawList() {
    var box = el('account-list');
    cards = new Map();
    if (!state.list.length) {
      box.innerHTML = '<div class="card empty">' + (state.keyword
        ? '没有匹配的账号，试试换个关键词'
        : '你名下还没有账号<br>点右上角「添加账号」扫码登录一个吧') + '</div>';
      return;
    }
    box.innerHTML = state.list.map(cardHTML).join('');
    var nodes = box.children;
    for (var i = 0; i < nodes.length; i++) cards.set(state.list[i].xcx_openid, nodes[i]);
    W.usage.attachSparks(box);
  }

  function drawFoot(r) {
    el('page-foot').textContent = '节点 ' + ((r && r.node_id) || '—') + ' · 共 ' + ((r && r.count) || 0) + ' 个账号' +
      (state.scope === 'all' ? '（全局视图）' : '');
  }

  function loadList() {
    if (state.scope === 'all' && !state.owners) return loadOwners().then(listAccounts);
    return listAccounts();
  }

  function listAccounts() {
    var q = [];
    if (state.scope === 'all') q.push('scope=all');
    if (state.keyword) q.push('keyword=' + enc(state.keyword));
    return W.api('/api/node/accounts' + (q.length ? '?' + q.join('&') : '')).then(function (r) {
      r = r || {};
      state.list = Array.isArray(r.accounts) ? r.accounts : [];
      if (r.quota_limit != null) state.limit = Number(r.quota_limit) || 0;
      if (r.quota_window_seconds != null) state.windowSeconds = Number(r.quota_window_seconds) || 3600;
      state.nextReset = Number(r.summary && r.summary.next_reset_unix) || 0;
      drawList();
      drawQuotaCard();
      loadStatuses(false);
      drawFoot(r);
      W.usage.loadSparks(el('account-list'));
      W.usage.redraw();
    }, function (err) {
      el('account-list').innerHTML = '<div class="card empty st-bad">读取账号失败<br>' + W.esc(failMsg(err, '')) + '</div>';
      throw err;
    });
  }

  // --- live status ---------------------------------------------------------------

  function drawStatus(xcx) {
    var card = cards.get(xcx);
    if (card) card.querySelector('.status-line').innerHTML = statusHTML(xcx);
  }

  function clearStatuses() {
    state.status = {};
    statusQueue = [];
    statusGen++;
  }

  // Queues a status load for every listed account (all: also those cached).
  function loadStatuses(all) {
    state.list.forEach(function (a) {
      var xcx = a.xcx_openid;
      if (!xcx || (!all && state.status[xcx]) || statusQueue.indexOf(xcx) >= 0) return;
      if (all) delete state.status[xcx];
      drawStatus(xcx);
      statusQueue.push(xcx);
    });
    pumpStatus();
  }

  function pumpStatus() {
    while (statusBusy < STATUS_WORKERS && statusQueue.length) {
      var xcx = statusQueue.shift();
      if (!accountOf(xcx)) continue;
      statusBusy++;
      fetchStatus(xcx, statusGen).then(function () {
        statusBusy--;
        pumpStatus();
      });
    }
  }

  function fetchStatus(xcx, gen) {
    var expired = '登录已过期，请删除后重新添加';
    return W.api('/api/login/token-by-xcx?xcx_openid=' + enc(xcx), { auth401: false }).then(function (t) {
      if (!t || !t.access_token || t.token_expired === true) return { error: expired };
      var opts = { token: t.access_token, auth401: false };
      return Promise.allSettled([W.api('/api/user/reward-logs', opts), W.api('/api/user/profile', opts)]).then(function (rs) {
        var logs = rs[0].status === 'fulfilled' ? rs[0].value : null;
        var prof = rs[1].status === 'fulfilled' ? rs[1].value : null;
        if (!logs && !prof) return { error: expired };
        return {
          sign: logs && logs.auto_sign_count != null ? logs.auto_sign_count : '—',
          roles: prof && Array.isArray(prof.roles) ? prof.roles.length : '—',
        };
      });
    }).catch(function (err) {
      return { error: failMsg(err, '状态读取失败') };
    }).then(function (s) {
      if (gen !== statusGen || !accountOf(xcx)) return;
      state.status[xcx] = s;
      drawStatus(xcx);
    });
  }

  // --- card actions ----------------------------------------------------------------

  function onListClick(e) {
    var btn = e.target.closest('[data-act]');
    if (!btn || btn.getAttribute('data-act') === 'toggle') return;
    var card = btn.closest('.account-card');
    var a = card && accountOf(card.getAttribute('data-xcx'));
    if (!a) return;
    var act = btn.getAttribute('data-act');
    if (act === 'copy') copyXcx(a);
    else if (act === 'detail') openDetail(a);
    else if (act === 'remark') editRemark(a);
    else if (act === 'refresh') refreshAccount(a, btn);
    else if (act === 'clear') clearMark(a, btn);
    else if (act === 'delete') deleteAccount(a);
  }

  function onListChange(e) {
    var input = e.target;
    if (input.getAttribute('data-act') !== 'toggle') return;
    var card = input.closest('.account-card');
    var a = card && accountOf(card.getAttribute('data-xcx'));
    if (!a) return;
    setEnabled(a, card, input);
  }

  function copyXcx(a) {
    W.copyText(a.xcx_openid).then(
      function () { W.toast('已复制'); },
      function () { W.toast('复制失败，请长按手动选择', 'error'); }
    );
  }

  function openDetail(a) {
    W.device.remember(a.xcx_openid);
    location.href = './lookuser?xcx=' + enc(a.xcx_openid);
  }

  function patch(a, body, opts) {
    var o = { method: 'PATCH', body: body };
    for (var k in opts || {}) o[k] = opts[k];
    return W.api('/api/node/accounts/' + enc(a.xcx_openid), o);
  }

  function setEnabled(a, card, input) {
    var want = input.checked;
    input.disabled = true;
    patch(a, { enabled: want }).then(function (r) {
      var got = r && r.account ? r.account : { enabled: want };
      a.enabled = got.enabled === true;
      if (got.ranklist_used != null) a.ranklist_used = got.ranklist_used;
      if (got.ranklist_remaining != null) a.ranklist_remaining = got.ranklist_remaining;
      input.checked = a.enabled;
      card.classList.toggle('off', !a.enabled);
      card.querySelector('.off-badge').classList.toggle('hidden', a.enabled);
      W.toast(a.enabled ? '已启用，继续参与接口调用' : '已停用，不再参与接口调用');
      drawQuotaCard();
      drawQuotaLine(a);
    }, function (err) {
      input.checked = !want;
      W.toast(failMsg(err, '操作失败'), 'error');
    }).then(function () {
      var lost = document.activeElement === document.body || document.activeElement === input;
      input.disabled = false;
      if (lost) input.focus();  // disabling took the keyboard's place away
    });
  }


  // No maxlength: a paste longer than the limit stays whole on screen with
  // the counter in red and saving off, instead of being cut without a word.
  function editRemark(a) {
    W.openModal('修改备注',
      '<div class="field"><label for="remark-input">备注（便于区分账号，如「大号」「小号」，最多 ' + REMARK_MAX + ' 个字）</label>' +
      '<input id="remark-input" type="text" placeholder="留空则清除备注" aria-describedby="remark-count" value="' + W.esc(a.remark || '') + '">' +
      '<span id="remark-count" class="field-count" aria-live="polite"></span></div>' +
      '<button type="button" id="remark-save" class="btn gold block">保存</button>');
    var input = el('remark-input');
    var save = el('remark-save');
    var count = el('remark-count');
    var measure = function () {
      var n = W.textLength(input.value.trim());
      var over = n > REMARK_MAX;
      count.textContent = over ? '已超出 ' + (n - REMARK_MAX) + ' 个字（最多 ' + REMARK_MAX + ' 个字）' : n + ' / ' + REMARK_MAX;
      count.classList.toggle('over', over);
      input.setAttribute('aria-invalid', over ? 'true' : 'false');
      save.disabled = over;
      return !over;
    };
    input.addEventListener('input', measure);
    measure();
    input.focus();
    var go = function () {
      if (!measure()) return;
      save.disabled = true;
      var remark = input.value.trim();
      patch(a, { remark: remark }).then(function (r) {
        a.remark = r && r.account && r.account.remark != null ? r.account.remark : remark;
        var card = cards.get(a.xcx_openid);
        if (card) card.querySelector('.remark-line').innerHTML = remarkHTML(a.remark);
        W.closeModal();
        W.toast('备注已保存');
      }, function (err) {
        save.disabled = false;
        W.toast(failMsg(err, '保存失败'), 'error');
      });
    };
    save.addEventListener('click', go);
    input.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && !save.disabled) go();
    });
  }

  // The refresh and the password change answer 401 for reasons of their own
  // (the center refusing the account, a wrong old password): those stay on
  // the page; only a lost page session leads to sign-in.
  function ownFailure(err, fallback) {
    if (isSessionLost(err)) {
      W.gotoLogin();
      return;
    }
    W.toast(failMsg(err, fallback), 'error');
  }

  function refreshAccount(a, btn) {
    btn.disabled = true;
    W.api('/api/node/accounts/' + enc(a.xcx_openid) + '/refresh', { method: 'POST', auth401: false }).then(function (r) {
      var got = (r && r.account) || {};
      ['nickname', 'login_type', 'userid', 'game_roleid', 'gameareaid', 'game_serverid'].forEach(function (k) {
        if (got[k] != null && got[k] !== '') a[k] = got[k];
      });
      ['ranklist_used', 'ranklist_remaining', 'ranklist_exhausted', 'ranklist_reset_unix'].forEach(function (k) {
        if (got[k] != null) a[k] = got[k];
      });
      delete state.status[a.xcx_openid];
      drawList();
      loadStatuses(false);
      drawQuotaCard();
      W.toast('已刷新账号信息');
    }, function (err) {
      ownFailure(err, '刷新失败');
    }).then(function () {
      btn.disabled = false;
    });
  }

  function clearMark(a, btn) {
    btn.disabled = true;
    patch(a, { clear_token_invalid: true }).then(function (r) {
      var got = (r && r.account) || {};
      a.token_invalid_at = Number(got.token_invalid_at) || 0;
      a.token_invalid_reason = got.token_invalid_reason || '';
      drawList();
      W.toast('已清除标记，该账号重新参与接口调用');
    }, function (err) {
      W.toast(failMsg(err, '清除失败'), 'error');
    }).then(function () {
      btn.disabled = false;
    });
  }

  function deleteAccount(a) {
    var name = a.nickname || a.xcx_openid;
    W.confirmModal('删除账号', '确定删除「' + name + '」吗？\n删除后该账号不再参与接口调用（不会影响总服务器上的记录）。', '删除').then(function (yes) {
      if (!yes) return;
      W.api('/api/node/accounts/' + enc(a.xcx_openid), { method: 'DELETE' }).then(function () {
        W.toast('已删除账号');
        delete state.status[a.xcx_openid];
        return loadList();
      }).catch(function (err) {
        if (err && err.status === 401) return;
        W.toast(failMsg(err, '删除失败'), 'error');
      });
    });
  }

  // --- top bar actions -----------------------------------------------------------------

  // Closing the dialog, whichever way, ends its login: nothing is polled or
  // confirmed after it.
  function addAccount() {
    if (widget) widget.destroy();
    widget = null;
    W.openModal('添加账号', '<div id="add-mount"></div>' +
      '<p class="card-hint">新账号会记录到你的用户名下；每个账号使用独立设备号，互不影响。</p>', {
      onClose: function () {
        if (widget) widget.destroy();
        widget = null;
      },
    });
    var w = W.createLoginWidget({
      mount: el('add-mount'),
      onSuccess: function () {
        w.destroy();
        W.closeModal();
        W.toast('账号已添加');
        loadList().catch(function () {});
      },
    });
    widget = w;
    var first = el('add-mount').querySelector('[data-get]');
    if (first) first.focus();
  }

  // A form, so Enter in any field saves; each error shows under its field.
  function pwdField(id, label, auto) {
    return '<div class="field"><label for="' + id + '">' + label + '</label>' +
      '<input id="' + id + '" type="password" autocomplete="' + auto + '" aria-describedby="' + id + '-err">' +
      '<span id="' + id + '-err" class="field-error" aria-live="polite"></span></div>';
  }

  function fieldError(id, text) {
    var input = el(id);
    el(id + '-err').textContent = text || '';
    input.setAttribute('aria-invalid', text ? 'true' : 'false');
  }

  // Which field a refusal of the server belongs to.
  function pwdErrorField(err) {
    if (err && err.status === 401) return 'pwd-old';
    return 'pwd-new';
  }

  function changePassword() {
    W.openModal('修改口令',
      '<form id="pwd-form" novalidate>' +
      pwdField('pwd-old', '当前口令', 'current-password') +
      pwdField('pwd-new', '新口令（至少 8 位，含字母与数字）', 'new-password') +
      pwdField('pwd-new2', '确认新口令', 'new-password') +
      '<button type="submit" id="pwd-save" class="btn gold block">保存</button></form>');
    var save = el('pwd-save');
    var ids = ['pwd-old', 'pwd-new', 'pwd-new2'];
    ids.forEach(function (id) {
      el(id).addEventListener('input', function () { fieldError(id, ''); });
    });
    el('pwd-form').addEventListener('submit', function (e) {
      e.preventDefault();
      if (save.disabled) return;
      ids.forEach(function (id) { fieldError(id, ''); });
      var oldPwd = el('pwd-old').value;
      var newPwd = el('pwd-new').value;
      var bad = null;
      if (!oldPwd) bad = ['pwd-old', '请填写当前口令'];
      else if (!newPwd) bad = ['pwd-new', '请填写新口令'];
      else if (newPwd !== el('pwd-new2').value) bad = ['pwd-new2', '两次输入的新口令不一致'];
      if (bad) {
        fieldError(bad[0], bad[1]);
        el(bad[0]).focus();
        return;
      }
      save.disabled = true;
      W.api('/api/auth/password', { method: 'POST', body: { old_password: oldPwd, new_password: newPwd }, auth401: false }).then(function () {
        W.closeModal();
        W.toast('口令已更新，其他设备上的登录已退出');
      }, function (err) {
        save.disabled = false;
        if (isSessionLost(err)) return W.gotoLogin();
        var id = pwdErrorField(err);
        fieldError(id, failMsg(err, '修改失败'));
        el(id).focus();
        el(id).select();
      });
    });
  }

  function logout() {
    W.api('/api/auth/logout', { method: 'POST', auth401: false }).catch(function () {}).then(function () {
      location.href = 'login';
    });
  }

  function refreshAll() {
    W.toast('正在刷新…');
    W.usage.load();
    loadList().then(function () {
      loadStatuses(true);
      return quotaPoll();
    }).then(function () {
      W.toast('已刷新');
    }, function () {});
  }

  function setScope(scope) {
    if (scope !== 'all') scope = 'self';
    state.scope = scope;
    W.$all('#scope-switch [data-scope]').forEach(function (b) {
      var on = b.getAttribute('data-scope') === scope;
      b.classList.toggle('active', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    });
    clearStatuses();
    W.usage.setScope(scope);
    W.usage.load();
    loadList().catch(function () {});
  }

  function onKeyword() {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(function () {
      var keyword = el('keyword').value.trim();
      if (keyword === state.keyword) return;  // only spaces changed: same list
      state.keyword = keyword;
      clearStatuses();
      loadList().catch(function () {});
    }, SEARCH_SETTLE_MS);
  }

  // --- migration of browser-kept accounts -----------------------------------------------

  function migrate() {
    var kept = W.device.legacyAccounts();
    if (!kept.length) return Promise.resolve();
    var accounts = kept.map(function (e) {
      e = e && typeof e === 'object' ? e : {};
      return {
        xcx_openid: String(e.xcx || e.xcx_openid || '').trim(),
        openid: String(e.openid || ''),
        access_token: String(e.token || e.access_token || ''),
        nickname: String(e.nickname || ''),
        login_type: String(e.login_type || ''),
      };
    }).filter(function (a) { return a.xcx_openid; });
    if (!accounts.length) {
      W.device.dropLegacy();
      return Promise.resolve();
    }
    return W.api('/api/node/accounts', { method: 'POST', body: { accounts: accounts } }).then(function (r) {
      W.device.dropLegacy();
      W.toast('已把浏览器里保存的 ' + ((r && r.saved) || 0) + ' 个账号迁移到节点');
    }, function () {});
  }

  // --- start-up -----------------------------------------------------------------------

  function bindPage() {
    var list = el('account-list');
    list.addEventListener('click', onListClick);
    list.addEventListener('change', onListChange);
    el('add-account').addEventListener('click', addAccount);
    el('change-pwd').addEventListener('click', changePassword);
    el('logout').addEventListener('click', logout);
    el('refresh-all').addEventListener('click', refreshAll);
    el('keyword').addEventListener('input', onKeyword);
    el('scope-switch').addEventListener('click', function (e) {
      var b = e.target.closest('[data-scope]');
      if (b) setScope(b.getAttribute('data-scope'));
    });
  }

  function start() {
    W.initModalEvents();
    // leaving the page ends a login in progress, as closing its dialog does
    window.addEventListener('pagehide', function () { if (widget) widget.destroy(); });
    W.bindCopy(document, '已复制');
    bindPage();
    bindCred();
    drawEndpoints();
    W.usage.init(function (xcx) {
      var a = accountOf(xcx);
      return a ? a.nickname || a.remark || '' : '';
    });
    W.api('/api/auth/me').then(function (r) {
      state.user = (r && r.user) || null;
      state.previousLogin = Number(r && r.previous_login_at) || 0;
      drawUser();
      drawCred();
      return migrate().catch(function () {});
    }).then(function () {
      W.usage.load();
      return loadList();
    }).then(function () {
      setInterval(tick, TICK_MS);
      setInterval(quotaPoll, QUOTA_POLL_MS);
    }, function (err) {
      if (err && err.status === 401) return;
      W.toast(failMsg(err, '加载失败'), 'error');
    });
  }

  W.onReady(start);
})();
