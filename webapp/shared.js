/* Page library shared by every page: requests to the node, toast, dialogs,
   clipboard, device numbers, formatting and the few values kept in the
   browser. Loaded before each page's own script; publishes window.VORN. */
(function () {
  'use strict';

  function normBase(v) {
    var s = v == null ? '' : String(v);
    s = s.replace(/\/+$/, '');
    return s.charAt(0) === '/' ? s : '';
  }
  // The node writes its path prefix into this meta tag of each page it
  // serves; a tag rather than an inline script, so the pages need no
  // script but their own files.
  function pageBase() {
    var m = document.querySelector('meta[name="vorn-api-base"]');
    return m ? m.getAttribute('content') : '';
  }
  var API_BASE = normBase(pageBase());

  var LOGIN_TYPE_TEXT = { qq: 'QQ 登录', wx: '微信登录', phone: '手机号登录' };

  function $(sel, root) { return (root || document).querySelector(sel); }
  function $all(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }
  function el(id) { return document.getElementById(id); }
  function enc(v) { return encodeURIComponent(v == null ? '' : String(v)); }
  // First character as the reader sees it, not half a surrogate pair.
  function firstChar(s) { return Array.from(String(s || ''))[0] || ''; }
  // Characters as a person counts them: one emoji family, one flag, one
  // letter with its accents each count once.
  var segmenter = typeof Intl !== 'undefined' && Intl.Segmenter ? new Intl.Segmenter('zh-CN', { granularity: 'grapheme' }) : null;
  function textLength(s) {
    s = String(s == null ? '' : s);
    if (!segmenter) return Array.from(s).length;
    var n = 0;
    for (var it = segmenter.segment(s)[Symbol.iterator](), r = it.next(); !r.done; r = it.next()) n++;
    return n;
  }
  function failMsg(err, fallback) { return (err && err.message) || fallback; }

  var ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function esc(v) {
    if (v === null || v === undefined) return '';
    return String(v).replace(/[&<>"']/g, function (c) { return ESC[c]; });
  }

  var toastTimer = null;
  function toast(message, kind) {
    var el = document.getElementById('toast');
    if (!el) return;
    el.textContent = message == null ? '' : String(message);
    el.setAttribute('data-kind', kind || '');
    el.classList.add('show');
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(function () {
      toastTimer = null;
      el.classList.remove('show');
      el.removeAttribute('data-kind');
    }, kind === 'error' ? 3600 : 2400);
  }

  function currentRelative() {
    var parts = location.pathname.split('/');
    return parts[parts.length - 1] + location.search;
  }

  function gotoLogin() {
    var rel = currentRelative();
    if (rel === 'login' || rel.indexOf('login?') === 0) {
      location.href = 'login';
    } else {
      location.href = 'login?next=' + encodeURIComponent(rel);
    }
  }

  function failure(message, status, data) {
    var e = new Error(message);
    e.status = status;
    e.data = data;
    return e;
  }

  function messageOf(data, status) {
    if (data && typeof data === 'object') {
      var m = data.detail;
      if (m === undefined || m === null) m = data.message;
      if (m !== undefined && m !== null) return typeof m === 'string' ? m : JSON.stringify(m);
    }
    return '请求失败（' + status + '）';
  }

  function api(path, options) {
    var o = options || {};
    var headers = {};
    var init = { method: o.method || 'GET', headers: headers, credentials: 'same-origin' };
    if (o.body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(o.body);
    }
    if (o.token) headers.Authorization = 'Bearer ' + o.token;
    return fetch(API_BASE + path, init).then(function (res) {
      return res.text().then(function (text) {
        var data = null;
        if (text) {
          try { data = JSON.parse(text); } catch (_) { data = null; }
        }
        if (res.status < 200 || res.status > 299) {
          if (res.status === 401 && o.auth401 !== false) gotoLogin();
          throw failure(messageOf(data, res.status), res.status, data);
        }
        return data;
      });
    });
  }

  function copyText(text) {
    var s = String(text == null ? '' : text);
    if (navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(s);
    }
    return new Promise(function (resolve, reject) {
      var ta = document.createElement('textarea');
      ta.value = s;
      ta.setAttribute('readonly', '');
      ta.style.position = 'fixed';
      ta.style.left = '-9999px';
      ta.style.top = '0';
      document.body.appendChild(ta);
      ta.select();
      ta.setSelectionRange(0, s.length);
      var ok = false;
      try { ok = document.execCommand('copy'); } catch (_) { ok = false; }
      document.body.removeChild(ta);
      if (ok) resolve(); else reject(new Error('copy failed'));
    });
  }

  function bindCopy(root, tip) {
    $all('[data-copy]', root).forEach(function (el) {
      el.addEventListener('click', function () {
        copyText(el.getAttribute('data-copy')).then(function () {
          toast(tip || '已复制');
        }, function () {
          toast('复制失败，请长按手动选择', 'error');
        });
      });
    });
  }

  function randomHex(n) {
    var out = '';
    var c = window.crypto;
    if (c && c.getRandomValues) {
      var bytes = new Uint8Array(Math.ceil(n / 2));
      c.getRandomValues(bytes);
      for (var i = 0; i < bytes.length; i++) out += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    } else {
      while (out.length < n) out += Math.floor(Math.random() * 16).toString(16);
    }
    return out.slice(0, n);
  }

  function newXcx() { return 'web_' + randomHex(28); }
  function nowSec() { return Math.floor(Date.now() / 1000); }

  function pad2(n) { return (n < 10 ? '0' : '') + n; }
  function fmtClock(unix) {
    if (!unix) return '—';
    var d = new Date(unix * 1000);
    return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }
  function fmtDateTime(unix) {
    if (!unix) return '—';
    var d = new Date(unix * 1000);
    return pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }
  function fmtCountdown(seconds) {
    var s = Math.floor(Number(seconds));
    if (!(s > 0)) return '';
    var h = Math.floor(s / 3600);
    var m = Math.floor((s % 3600) / 60);
    var r = s % 60;
    if (h === 0) return m + ':' + pad2(r);
    return h + ':' + pad2(m) + ':' + pad2(r);
  }
  function fmtNum(n) {
    var v = Number(n);
    if (n === null || n === undefined || n === '' || isNaN(v)) return '0';
    return v.toLocaleString('en-US');
  }
  function windowText(seconds) {
    var s = Number(seconds) || 3600;
    if (s % 3600 === 0) return s / 3600 + ' 小时';
    if (s % 60 === 0) return s / 60 + ' 分钟';
    return s + ' 秒';
  }
  function maskSecret(text) {
    var s = text == null ? '' : String(text);
    if (!s) return '—';
    if (s.length <= 12) return s.slice(0, 4) + '****';
    return s.slice(0, 8) + '****' + s.slice(-4);
  }

  // Dialog. Each confirmation registers one answer handler that any way of
  // closing the dialog settles, so a later dialog never answers an earlier one.
  // While open, the page behind is inert and focus stays in the sheet; on
  // close it goes back to the control that opened the dialog.
  var pendingAnswer = null;
  var closeHook = null;
  var opener = null;
  function settle(value) {
    var fn = pendingAnswer;
    pendingAnswer = null;
    if (fn) fn(value);
  }
  function runCloseHook() {
    var fn = closeHook;
    closeHook = null;
    if (fn) fn();
  }
  function setBehindInert(on) {
    var m = document.getElementById('modal');
    Array.prototype.forEach.call(document.body.children, function (c) {
      if (c === m || c.id === 'toast' || c.tagName === 'SCRIPT') return;
      if (on) c.setAttribute('inert', '');
      else c.removeAttribute('inert');
    });
  }
  var FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
  function focusables(root) {
    return $all(FOCUSABLE, root).filter(function (x) {
      return x.getClientRects().length > 0 && !x.closest('[inert]');
    });
  }
  // The first field, else the primary button, else the first control of
  // the body, else the close button.
  function focusFirst() {
    var b = document.getElementById('modal-body');
    var pick = b && (focusables(b).filter(function (x) { return /^(INPUT|SELECT|TEXTAREA)$/.test(x.tagName); })[0] ||
      $('[data-primary]', b) || $('.btn.gold, .btn.danger-solid, .btn.primary', b) || focusables(b)[0]);
    if (pick && pick.disabled) pick = null;
    (pick || document.getElementById('modal-close') || b).focus();
  }
  // opts.onClose: called once when this dialog closes, whichever way.
  function openModal(title, html, opts) {
    var m = document.getElementById('modal');
    if (!m) return;
    settle(false);
    runCloseHook();
    var wasOpen = isModalOpen();
    if (!wasOpen) opener = document.activeElement && document.activeElement !== document.body ? document.activeElement : null;
    var t = document.getElementById('modal-title');
    var b = document.getElementById('modal-body');
    if (t) t.textContent = title == null ? '' : String(title);
    if (b) { b.innerHTML = html == null ? '' : String(html); b.scrollTop = 0; }
    closeHook = (opts && opts.onClose) || null;
    m.classList.add('open');
    m.setAttribute('aria-hidden', 'false');
    document.body.classList.add('modal-open');
    setBehindInert(true);
    focusFirst();
  }
  function closeModal() {
    var m = document.getElementById('modal');
    settle(false);
    runCloseHook();
    if (!m || !isModalOpen()) return;
    m.classList.remove('open');
    m.setAttribute('aria-hidden', 'true');
    document.body.classList.remove('modal-open');
    setBehindInert(false);
    var back = opener;
    opener = null;
    if (back && back.isConnected && !back.disabled) back.focus();
  }
  function isModalOpen() {
    var m = document.getElementById('modal');
    return !!(m && m.classList.contains('open'));
  }
  function modalBody(html) {
    if (!isModalOpen()) return;
    var b = document.getElementById('modal-body');
    if (!b) return;
    var inside = b.contains(document.activeElement);
    b.innerHTML = html == null ? '' : String(html);
    if (inside || document.activeElement === document.body) focusFirst();
  }
  // Tab and Shift+Tab go round the sheet's own controls.
  function trapTab(e) {
    var sheet = document.querySelector('#modal .modal-sheet');
    if (!sheet) return;
    var list = focusables(sheet);
    if (!list.length) { e.preventDefault(); return; }
    var first = list[0], last = list[list.length - 1];
    var at = document.activeElement;
    if (!sheet.contains(at)) { e.preventDefault(); (e.shiftKey ? last : first).focus(); }
    else if (e.shiftKey && at === first) { e.preventDefault(); last.focus(); }
    else if (!e.shiftKey && at === last) { e.preventDefault(); first.focus(); }
  }
  var modalEventsBound = false;
  function initModalEvents() {
    if (modalEventsBound) return;
    modalEventsBound = true;
    document.addEventListener('click', function (e) {
      var t = e.target;
      if (!(t instanceof Element)) return;
      if (t.id === 'modal-mask' || t.closest('#modal-close')) closeModal();
    });
    document.addEventListener('keydown', function (e) {
      if (!isModalOpen()) return;
      if (e.key === 'Escape') { e.preventDefault(); closeModal(); }
      else if (e.key === 'Tab') trapTab(e);
    });
  }

  // Tabs by the keyboard: arrows move between the tabs of one list (and
  // choose the tab reached), Home and End go to the ends. Only the chosen
  // tab is in the Tab order. choose(tab) selects it.
  function tabKeys(list, choose) {
    list.addEventListener('keydown', function (e) {
      var tabs = $all('[role="tab"]', list);
      var i = tabs.indexOf(document.activeElement);
      if (i < 0) return;
      var to = -1;
      if (e.key === 'ArrowRight' || e.key === 'ArrowDown') to = (i + 1) % tabs.length;
      else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') to = (i - 1 + tabs.length) % tabs.length;
      else if (e.key === 'Home') to = 0;
      else if (e.key === 'End') to = tabs.length - 1;
      if (to < 0) return;
      e.preventDefault();
      tabs[to].focus();
      choose(tabs[to]);
    });
  }
  // Roving tab stop: the selected tab is reachable by Tab, the others by arrows.
  function markTabs(list, chosen) {
    $all('[role="tab"]', list).forEach(function (t) {
      var on = t === chosen;
      t.classList.toggle('active', on);
      t.setAttribute('aria-selected', on ? 'true' : 'false');
      t.tabIndex = on ? 0 : -1;
    });
  }
  function confirmModal(title, message, okText) {
    return new Promise(function (resolve) {
      var html = '<p class="confirm-text">' + esc(message).replace(/\r?\n/g, '<br>') + '</p>' +
        '<div class="confirm-actions">' +
        '<button type="button" class="btn ghost" data-confirm="no">取消</button>' +
        '<button type="button" class="btn danger-solid" data-confirm="yes" data-primary>' + esc(okText || '确定') + '</button>' +
        '</div>';
      openModal(title, html);
      var body = document.getElementById('modal-body');
      if (!body) { resolve(false); return; }
      function onClick(e) {
        var btn = e.target instanceof Element ? e.target.closest('[data-confirm]') : null;
        if (!btn) return;
        var yes = btn.getAttribute('data-confirm') === 'yes';
        pendingAnswer = null;
        body.removeEventListener('click', onClick);
        closeModal();
        resolve(yes);
      }
      body.addEventListener('click', onClick);
      pendingAnswer = function (v) {
        body.removeEventListener('click', onClick);
        resolve(v);
      };
    });
  }

  // Local storage may refuse (private modes, blocked cookies): reads give
  // empty, writes are dropped.
  function storeGet(key) {
    try { return window.localStorage.getItem(key) || ''; } catch (_) { return ''; }
  }
  function storeSet(key, value) {
    try { window.localStorage.setItem(key, value); } catch (_) { /* dropped */ }
  }
  function storeDel(key) {
    try { window.localStorage.removeItem(key); } catch (_) { /* dropped */ }
  }

  var device = {
    last: function () { return storeGet('vorn_last_xcx'); },
    remember: function (xcx) { if (xcx) storeSet('vorn_last_xcx', String(xcx)); },
    forget: function () { storeDel('vorn_last_xcx'); },
    legacyAccounts: function () {
      var raw = storeGet('vorn_accounts');
      if (!raw) return [];
      try {
        var v = JSON.parse(raw);
        return Array.isArray(v) ? v : [];
      } catch (_) { return []; }
    },
    dropLegacy: function () { storeDel('vorn_accounts'); }
  };

  var roleStore = {
    get: function () { return storeGet('vorn_role'); },
    set: function (roleid) { storeSet('vorn_role', roleid == null ? '' : String(roleid)); }
  };

  function onReady(fn) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn, { once: true });
    else fn();
  }

  window.VORN = {
    API_BASE: API_BASE,
    LOGIN_TYPE_TEXT: LOGIN_TYPE_TEXT,
    $: $,
    $all: $all,
    el: el,
    enc: enc,
    firstChar: firstChar,
    failMsg: failMsg,
    esc: esc,
    toast: toast,
    api: api,
    copyText: copyText,
    bindCopy: bindCopy,
    randomHex: randomHex,
    newXcx: newXcx,
    nowSec: nowSec,
    fmtClock: fmtClock,
    fmtDateTime: fmtDateTime,
    fmtCountdown: fmtCountdown,
    fmtNum: fmtNum,
    windowText: windowText,
    maskSecret: maskSecret,
    openModal: openModal,
    closeModal: closeModal,
    isModalOpen: isModalOpen,
    modalBody: modalBody,
    initModalEvents: initModalEvents,
    confirmModal: confirmModal,
    tabKeys: tabKeys,
    markTabs: markTabs,
    textLength: textLength,
    gotoLogin: gotoLogin,
    currentRelative: currentRelative,
    device: device,
    roleStore: roleStore,
    onReady: onReady
  };
})();
