/* Sign-in page: user name and password, then on to the page the user came
   from (next) or to the account management page. */
(function () {
  'use strict';
  var W = window.VORN;

  // Only a page of this node, with its query, as on the server: anything
  // else could resolve to another site or leave the sub-path.
  var PAGES = ['batch_login', 'single_login', 'lookuser'];
  function safeNext(v) {
    var s = (v == null ? '' : String(v)).trim();
    if (PAGES.indexOf(s.split(/[?#]/)[0]) < 0 || /[\x00-\x1f\x7f]/.test(s)) return '';
    return s;
  }

  function nextFromQuery() {
    var q = location.search.replace(/^\?/, '');
    if (!q) return '';
    var parts = q.split('&');
    for (var i = 0; i < parts.length; i++) {
      if (parts[i].indexOf('next=') !== 0) continue;
      var raw = parts[i].slice(5);
      try { return decodeURIComponent(raw.replace(/\+/g, ' ')); } catch (_) { return raw; }
    }
    return '';
  }

  var target = safeNext(nextFromQuery());

  function go(rel) {
    location.href = rel || 'batch_login';
  }

  function showError(text) {
    var el = W.$('#login-error');
    var card = W.$('#auth-card');
    el.textContent = text || '';
    el.classList.toggle('hidden', !text);
    if (text && card) {
      card.classList.remove('shake');
      void card.offsetWidth; // restart the animation
      card.classList.add('shake');
    }
  }

  W.onReady(function () {
    W.initModalEvents();
    var form = W.$('#login-form');
    var user = W.$('#username');
    var pwd = W.$('#password');
    var btn = W.$('#submit');
    var toggle = W.$('#toggle-pwd');

    toggle.addEventListener('click', function () {
      var show = pwd.type === 'password';
      pwd.type = show ? 'text' : 'password';
      toggle.textContent = show ? '隐藏' : '显示';
    });

    W.api('/api/node/health', { auth401: false }).then(function (d) {
      if (d && d.version) W.$('#node-version').textContent = String(d.version);
    }, function () {
      W.$('#node-meta').textContent = '节点信息读取失败，仍可尝试登录';
    });

    // At /login the node itself sends a signed-in caller on, so only the
    // file fetched by name asks; asking at /login would log a 401 in the
    // console of every signed-out visitor.
    if (/\.html$/.test(location.pathname)) {
      W.api('/api/auth/me', { auth401: false }).then(function () { go(target); }, function () {});
    }

    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var name = user.value.trim();
      var pass = pwd.value;
      if (!name || !pass) { showError('请填写用户名与口令'); return; }
      showError('');
      btn.disabled = true;
      btn.textContent = '登录中…';
      W.api('/api/auth/login', { method: 'POST', body: { username: name, password: pass, next: target }, auth401: false })
        .then(function (d) {
          W.toast('登录成功');
          go(safeNext(d && d.next) || target);
        }, function (err) {
          btn.disabled = false;
          btn.textContent = '登录';
          showError((err && err.message) || '登录失败');
          pwd.focus();
          pwd.select();
        });
    });
  });
})();
