/* Single-login page: a visitor without a node account logs one companion
   account in for the node's single-login owner, then goes to its detail page. */
(function () {
  'use strict';
  var W = window.VORN;
  var widget = null;

  function switchRequested() {
    var v = new URLSearchParams(location.search).get('switch');
    return v !== null && v !== '0';
  }

  function notice(kind, html) {
    var card = W.$('#notice-card');
    W.$('#notice-text').innerHTML = html || '';
    card.classList.remove('notice-warn', 'notice-bad');
    if (html) card.classList.add(kind === 'bad' ? 'notice-bad' : 'notice-warn');
    card.classList.toggle('hidden', !html);
  }

  function enter(xcx) {
    if (!xcx) return;
    W.device.remember(xcx);
    location.href = './lookuser?xcx=' + encodeURIComponent(xcx);
  }

  function showLogin(info) {
    var owner = info && info.owner_known && info.owner_username
      ? '（本入口登录的账号归属节点用户 ' + W.esc(info.owner_username) + '）' : '';
    notice('warn', '如需多个营地账号，请先 <a href="./login">登录账号</a> 再添加。' + owner);
    W.$('#login-card').classList.remove('hidden');
    if (widget) return;
    widget = W.createLoginWidget({
      mount: '#login-mount',
      onSuccess: function (r) {
        W.toast('登录成功，正在进入账号详情…');
        setTimeout(function () { enter(r.xcx); }, 260);
      }
    });
  }

  W.onReady(function () {
    W.initModalEvents();
    // a page left (or kept in the back-forward cache) polls and confirms nothing
    window.addEventListener('pagehide', function () {
      if (widget) widget.destroy();
      widget = null;
    });
    window.addEventListener('pageshow', function (e) {
      if (e.persisted && !W.$('#login-card').classList.contains('hidden')) location.reload();
    });
    W.api('/api/node/single-login', { auth401: false }).then(function (info) {
      var last = W.device.last();
      if (last && !switchRequested()) {
        W.toast('正在进入账号详情…');
        enter(last);
        return;
      }
      if (!info || info.has_users === false) {
        notice('bad', '还没有创建任何用户，管理员需先在服务器上执行 <code>vorn-node-v2 adduser &lt;用户名&gt; &lt;口令&gt;</code> 创建用户后，本入口才能归属账号。');
        W.$('#login-card').classList.add('hidden');
        return;
      }
      showLogin(info);
    }, function (err) {
      notice('bad', '读取配置失败：' + W.esc(err && err.message) + '，请稍后重试。');
      W.$('#login-card').classList.add('hidden');
    });
  });
})();
