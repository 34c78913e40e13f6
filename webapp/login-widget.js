/* Companion-account login widget: QQ or WeChat QR code, or phone number and
   SMS code, through the node's login relay. Adds VORN.createLoginWidget. */
(function () {
  'use strict';
  var W = window.VORN;
  var POLL_MS = 2000;
  var RESEND_SECONDS = 60;
  var KIND_APP = { qq: '手机 QQ', wx: '微信' };
  var CODE_PATH = { qq: '/api/login/qrcode', wx: '/api/login/wx-qrcode' };

  function tabButton(uid, kind, label, on) {
    return '<button type="button" class="tab' + (on ? ' active' : '') + '" data-tab="' + kind + '" role="tab" id="' + uid + '-tab-' + kind +
      '" aria-controls="' + uid + '-panel-' + kind + '" aria-selected="' + on + '" tabindex="' + (on ? 0 : -1) + '">' + label + '</button>';
  }

  function markup(uid) {
    return '' +
      '<div class="tabs" data-tabs role="tablist" aria-label="登录方式">' +
        tabButton(uid, 'qq', 'QQ 登录', true) + tabButton(uid, 'wx', '微信', false) + tabButton(uid, 'phone', '手机号', false) +
      '</div>' +
      qrPanel(uid, 'qq', '使用手机 QQ 扫描二维码完成授权', true) +
      qrPanel(uid, 'wx', '使用微信扫描二维码完成授权', false) +
      '<div class="panel" data-panel="phone" role="tabpanel" id="' + uid + '-panel-phone" aria-labelledby="' + uid + '-tab-phone">' +
        '<div class="field"><label class="field-label" for="' + uid + '-phone">手机号</label>' +
          '<input data-phone id="' + uid + '-phone" type="tel" inputmode="numeric" autocomplete="tel" maxlength="11" placeholder="请输入手机号"></div>' +
        '<div class="field"><label class="field-label" for="' + uid + '-code">验证码</label>' +
          '<div class="field-row">' +
            '<input data-code id="' + uid + '-code" type="text" inputmode="numeric" autocomplete="one-time-code" maxlength="6" placeholder="短信验证码">' +
            '<button type="button" class="btn ghost" data-send>获取验证码</button>' +
          '</div></div>' +
        '<button type="button" class="btn gold block" data-verify>登录</button>' +
        '<div class="status-text" data-status="phone" role="status"></div>' +
      '</div>';
  }

  function qrPanel(uid, kind, hint, active) {
    return '<div class="panel' + (active ? ' active' : '') + '" data-panel="' + kind + '" role="tabpanel" id="' + uid + '-panel-' + kind +
      '" aria-labelledby="' + uid + '-tab-' + kind + '">' +
      '<p class="panel-hint">' + hint + '</p>' +
      '<div class="qr-box" data-qr="' + kind + '">' + getButton(kind, '获取二维码') + '</div>' +
      '<div class="status-text" data-status="' + kind + '" role="status"></div>' +
      '</div>';
  }

  function getButton(kind, label) {
    return '<button type="button" class="btn gold" data-get="' + kind + '">' + label + '</button>';
  }

  function createLoginWidget(options) {
    var o = options || {};
    var mount = typeof o.mount === 'string' ? document.querySelector(o.mount) : o.mount;
    if (!mount) throw new Error('登录组件缺少挂载节点');

    var st = { xcx: o.xcx || W.newXcx(), sessionId: '', codePhone: '', timer: null, destroyed: false, countdown: null };
    // Each poll loop gets its own number; a reply from an older loop is ignored.
    var pollGen = 0;

    function el(sel) { return mount.querySelector(sel); }
    function setStatus(kind, text) {
      var s = el('[data-status="' + kind + '"]');
      if (s) s.textContent = text || '';
    }
    function putButton(kind) {
      var box = el('[data-qr="' + kind + '"]');
      if (box) box.innerHTML = getButton(kind, '重新获取');
    }
    function stopPolling() {
      pollGen++;
      if (st.timer) { clearInterval(st.timer); st.timer = null; }
    }
    function stopCountdown() {
      if (st.countdown) { clearInterval(st.countdown); st.countdown = null; }
    }

    function render() {
      stopCountdown();
      // ids unique per rendering, so two widgets on one page keep their labels apart
      mount.innerHTML = markup('lw-' + W.randomHex(8));
      W.tabKeys(el('[data-tabs]'), function (t) {
        if (!t.classList.contains('active')) selectTab(t.getAttribute('data-tab'));
      });
    }

    function selectTab(kind) {
      // A code left on screen without polling would be scanned for nothing:
      // the panel that was polling goes back to its button.
      if (st.timer && st.pollKind) {
        putButton(st.pollKind);
        setStatus(st.pollKind, '');
      }
      stopPolling();
      W.markTabs(el('[data-tabs]'), el('[data-tab="' + kind + '"]'));
      W.$all('[data-panel]', mount).forEach(function (p) {
        p.classList.toggle('active', p.getAttribute('data-panel') === kind);
      });
    }

    function startQR(kind) {
      stopPolling();
      var box = el('[data-qr="' + kind + '"]');
      // the button goes away under the keyboard's focus: keep focus in the box
      var hadFocus = box && box.contains(document.activeElement);
      if (box) box.innerHTML = '<span class="qr-wait">获取二维码中…</span>';
      if (hadFocus) { box.tabIndex = -1; box.focus(); }
      setStatus(kind, '');
      W.api(CODE_PATH[kind], { method: 'POST', body: { xcx_openid: st.xcx }, auth401: false }).then(function (d) {
        if (st.destroyed) return;
        var img = d && d.qr_image ? String(d.qr_image) : '';
        var src = img ? (img.indexOf('data:') === 0 ? img : 'data:image/png;base64,' + img) : '';
        if (box) {
          box.innerHTML = '';
          var im = document.createElement('img');
          im.alt = '登录二维码';
          if (src) im.src = src;
          box.appendChild(im);
        }
        setStatus(kind, '请使用' + KIND_APP[kind] + '扫码');
        poll(kind, d && d.session_id ? String(d.session_id) : '');
      }, function (err) {
        if (st.destroyed) return;
        putButton(kind);
        var msg = (err && err.message) || '获取二维码失败';
        setStatus(kind, msg);
        W.toast(msg, 'error');
      });
    }

    function poll(kind, sid) {
      if (!sid) {
        setStatus(kind, '会话缺失，请重新获取二维码');
        putButton(kind);
        return;
      }
      st.sessionId = sid;
      stopPolling();
      st.pollKind = kind;
      var gen = pollGen;
      st.timer = setInterval(function () {
        W.api('/api/login/status?session_id=' + encodeURIComponent(sid), { auth401: false }).then(function (d) {
          if (gen !== pollGen || st.destroyed) return;
          var status = d && d.status;
          var msg = d && d.message ? String(d.message) : '';
          if (status === 'waiting') setStatus(kind, msg || '等待扫码…');
          else if (status === 'scanned') setStatus(kind, msg || '已扫码，请在手机上确认');
          else if (status === 'success') {
            stopPolling();
            setStatus(kind, '登录成功，正在保存…');
            confirm(kind);
          } else if (status === 'expired' || status === 'error') {
            stopPolling();
            putButton(kind);
            setStatus(kind, msg || '二维码已失效，请重新获取');
          }
        }, function (err) {
          if (gen !== pollGen || st.destroyed) return;
          stopPolling();
          putButton(kind);
          setStatus(kind, (err && err.message) || '轮询失败');
        });
      }, POLL_MS);
    }

    function confirm(kind) {
      var q = '?session_id=' + encodeURIComponent(st.sessionId) + '&xcx_openid=' + encodeURIComponent(st.xcx);
      W.api('/api/login/confirm' + q, { method: 'POST', auth401: false }).then(function () {
        if (st.destroyed) return;
        if (typeof o.onSuccess === 'function') o.onSuccess({ xcx: st.xcx, sessionId: st.sessionId, kind: kind });
      }, function (err) {
        if (st.destroyed) return;
        var msg = (err && err.message) || '保存失败';
        setStatus(kind, msg);
        W.toast(msg, 'error');
        if (kind === 'phone') el('[data-verify]').disabled = false;
        else putButton(kind);
      });
    }

    function startCountdown(btn) {
      stopCountdown();
      var left = RESEND_SECONDS;
      btn.textContent = left + 's';
      st.countdown = setInterval(function () {
        left--;
        if (left <= 0) {
          stopCountdown();
          btn.textContent = '获取验证码';
          btn.disabled = false;
        } else {
          btn.textContent = left + 's';
        }
      }, 1000);
    }

    function sendCode() {
      var btn = el('[data-send]');
      var phone = el('[data-phone]').value.trim();
      if (!/^1\d{10}$/.test(phone)) { W.toast('请输入正确的 11 位手机号', 'error'); return; }
      btn.disabled = true;
      W.api('/api/login/phone/send-code', { method: 'POST', body: { phone: phone, xcx_openid: st.xcx }, auth401: false }).then(function (d) {
        if (st.destroyed) return;
        st.sessionId = d && d.session_id ? String(d.session_id) : '';
        st.codePhone = phone;
        setStatus('phone', (d && d.message) || '验证码已发送');
        W.toast('验证码已发送');
        startCountdown(btn);
        onPhoneInput();  // the number may have changed while the code was on its way
      }, function (err) {
        if (st.destroyed) return;
        btn.disabled = false;
        var msg = (err && err.message) || '发送失败';
        setStatus('phone', msg);
        W.toast(msg, 'error');
      });
    }

    // The code belongs to the number it was sent to: another number starts
    // the code step again, and the page says why.
    function onPhoneInput() {
      if (!st.codePhone || el('[data-phone]').value.trim() === st.codePhone) return;
      st.sessionId = '';
      st.codePhone = '';
      stopCountdown();
      var btn = el('[data-send]');
      btn.disabled = false;
      btn.textContent = '获取验证码';
      el('[data-code]').value = '';
      setStatus('phone', '手机号已更改，原验证码作废，请重新获取');
    }

    function verify() {
      if (!st.sessionId) { W.toast('请先获取验证码', 'error'); return; }
      var code = el('[data-code]').value.replace(/\s+/g, '');
      if (!code) { W.toast('请输入验证码', 'error'); return; }
      var btn = el('[data-verify]');
      btn.disabled = true;
      function fail(msg) {
        btn.disabled = false;
        setStatus('phone', msg);
        W.toast(msg, 'error');
      }
      W.api('/api/login/phone/verify-code', { method: 'POST', body: { session_id: st.sessionId, code: code }, auth401: false }).then(function (d) {
        if (st.destroyed) return;
        if (d && d.status === 'success') {
          setStatus('phone', '登录成功，正在保存…');
          confirm('phone');
        } else {
          fail((d && d.message) || '登录失败');
        }
      }, function (err) {
        if (st.destroyed) return;
        fail((err && err.message) || '登录失败');
      });
    }

    function onClick(e) {
      var t = e.target instanceof Element ? e.target.closest('button') : null;
      if (!t || !mount.contains(t) || t.disabled) return;
      if (t.hasAttribute('data-tab')) selectTab(t.getAttribute('data-tab'));
      else if (t.hasAttribute('data-get')) startQR(t.getAttribute('data-get'));
      else if (t.hasAttribute('data-send')) sendCode();
      else if (t.hasAttribute('data-verify')) verify();
    }

    render();
    mount.addEventListener('click', onClick);
    mount.addEventListener('input', function (e) {
      if (e.target instanceof Element && e.target.hasAttribute('data-phone')) onPhoneInput();
    });

    return {
      xcx: st.xcx,
      destroy: function () {
        st.destroyed = true;
        stopPolling();
        stopCountdown();
      },
      reset: function () {
        stopPolling();
        st.sessionId = '';
        st.codePhone = '';
        st.xcx = W.newXcx();
        render();
        return st.xcx;
      }
    };
  }

  W.createLoginWidget = createLoginWidget;
})();
