// The login widget and the single-login page in Chromium against the real
// node and the simulated center server: QQ and WeChat QR logins with polling,
// an expired code and "重新获取", the phone-code flow, the owner notices, the
// hand-over to the account detail page, and both sizes checked by axe-core.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  startStack, launchBrowser, openPage, shot, checkA11y, checkLayout, toastText, sql, waitFor, PW,
} from './lib/harness.mjs';

let stack;
let browser;
let hasRelay = true;
let hasNodeAPI = true;

before(async () => {
  stack = await startStack({ users: [['alice', PW, 'admin']], sim: { loginPolls: { waiting: 2, scanned: 1 } } });
  browser = await launchBrowser();
  // the widget needs the login relay; the page also needs the node API
  hasRelay = (await stack.node.fetch('/api/login/status?session_id=x')).status !== 501;
  hasNodeAPI = (await stack.node.fetch('/api/node/single-login')).status !== 501;
});
after(async () => {
  await browser?.close();
  await stack?.stop();
});
beforeEach(() => {
  stack.sim.reset();
  stack.sim.configure({ loginPolls: { waiting: 2, scanned: 1 } });
});

const sinceNow = () => stack.sim.state.log.length;
const centerCalls = (from, p) => stack.sim.state.log.slice(from).filter((e) => e.server === 'center' && e.path === p);

async function openSingle(size, rel = 'single_login', opts) {
  const o = await openPage(browser, stack, size, rel, opts);
  await o.page.waitForSelector('#login-card:not(.hidden) [data-tab="qq"]');
  return o;
}

// The widget alone, mounted on a page that needs nothing of the node API (the
// sign-in file as served, without a session); successes land in window.done.
async function openWidget(size, st = stack) {
  const o = await openPage(browser, st, size, 'login.html');
  await o.page.addScriptTag({ url: 'login-widget.js' });
  await o.page.evaluate(() => {
    document.querySelector('main').insertAdjacentHTML('beforeend', '<section class="card" id="w"></section>');
    window.done = [];
    window.widget = window.VORN.createLoginWidget({ mount: '#w', onSuccess: (r) => window.done.push(r) });
  });
  return o;
}
const noRelay = 'login relay not in this binary';
const noNodeAPI = 'node API not in this binary';

const storedAccount = (xcx) =>
  waitFor(() => {
    const r = sql(stack.db, `SELECT a.login_type, u.username FROM accounts a JOIN node_users u ON u.id = a.owner_user_id WHERE a.xcx_openid = '${xcx}'`);
    return r.length ? r : null;
  }, { what: 'the stored account' });

describe('login widget through the login relay', () => {
  test('QQ: the code renders, polls go waiting → scanned → success, then confirm and onSuccess; the account is stored', async (t) => {
    if (!hasRelay) return t.skip(noRelay);
    const from = sinceNow();
    const { context, page, errors } = await openWidget('phone');
    const xcx = await page.evaluate(() => window.widget.xcx);
    assert.match(xcx, /^web_[0-9a-f]{28}$/);
    await page.click('#w [data-get="qq"]');
    const img = await page.waitForSelector('#w [data-qr="qq"] img');
    assert.equal(await img.getAttribute('alt'), '登录二维码');
    assert.match(await img.getAttribute('src'), /^data:image\/png;base64,iVBORw0KGgo/);
    assert.ok(await page.evaluate((el) => el.complete && el.naturalWidth > 50, img), 'the code is a real image');
    assert.equal(await page.textContent('#w [data-status="qq"]'), '请使用手机 QQ扫码');
    await checkA11y(page, 'widget QR');
    await page.waitForFunction(() => document.querySelector('#w [data-status="qq"]').textContent === '已扫码，请在手机上确认');
    await page.waitForFunction(() => window.done.length === 1, null, { timeout: 15000 });
    const [done] = await page.evaluate(() => window.done);
    assert.equal(done.xcx, xcx);
    assert.equal(done.kind, 'qq');
    assert.equal(await page.textContent('#w [data-status="qq"]'), '登录成功，正在保存…');

    assert.equal(JSON.parse(centerCalls(from, '/api/login/qrcode')[0].body).xcx_openid, xcx);
    const polls = centerCalls(from, '/api/login/status');
    assert.equal(polls.length, 4, 'waiting, waiting, scanned, success');
    assert.equal(done.sessionId, polls[0].query.session_id);
    const confirms = centerCalls(from, '/api/login/confirm');
    assert.equal(confirms.length, 1, 'confirmed once');
    assert.deepEqual([confirms[0].query.session_id, confirms[0].query.xcx_openid], [done.sessionId, xcx]);
    assert.deepEqual(await storedAccount(xcx), ['qq|alice'], 'a visitor\'s account goes to the single-login owner');
    await page.waitForTimeout(2500);
    assert.equal(centerCalls(from, '/api/login/status').length, 4, 'no polls after success');
    assert.deepEqual(errors, []);

    // reset: a fresh device number and fresh markup
    const next = await page.evaluate(() => window.widget.reset());
    assert.match(next, /^web_[0-9a-f]{28}$/);
    assert.notEqual(next, xcx);
    assert.equal(await page.textContent('#w [data-get="qq"]'), '获取二维码');
    await context.close();
  });

  test('an expired WeChat code gives "重新获取"; the new code keeps the same device number', async (t) => {
    if (!hasRelay) return t.skip(noRelay);
    stack.sim.configure({ loginPolls: { waiting: 1000, scanned: 0 } });
    const from = sinceNow();
    const { context, page } = await openWidget('desktop');
    await page.click('#w [data-tab="wx"]');
    assert.ok(await page.isVisible('#w [data-panel="wx"]'));
    assert.ok(!(await page.isVisible('#w [data-panel="qq"]')));
    await page.click('#w [data-get="wx"]');
    await page.waitForSelector('#w [data-qr="wx"] img');
    assert.equal(await page.textContent('#w [data-status="wx"]'), '请使用微信扫码');
    await page.waitForFunction(() => document.querySelector('#w [data-status="wx"]').textContent === '等待扫码');

    stack.sim.expireSessions();
    await page.waitForSelector('#w [data-get="wx"]:text("重新获取")');
    assert.equal(await page.textContent('#w [data-status="wx"]'), '二维码已失效，请重新获取');
    const pollsAtExpiry = centerCalls(from, '/api/login/status').length;
    await page.waitForTimeout(2500);
    assert.equal(centerCalls(from, '/api/login/status').length, pollsAtExpiry, 'polling stopped');

    stack.sim.configure({ loginPolls: { waiting: 0, scanned: 0 } });
    await page.click('#w [data-get="wx"]');
    await page.waitForFunction(() => window.done.length === 1, null, { timeout: 15000 });
    const codes = centerCalls(from, '/api/login/wx-qrcode').map((e) => JSON.parse(e.body).xcx_openid);
    assert.equal(codes.length, 2);
    assert.equal(codes[0], codes[1], 'one widget keeps its device number across attempts');
    assert.equal((await page.evaluate(() => window.done))[0].kind, 'wx');
    assert.deepEqual(await storedAccount(codes[0]), ['wx|alice']);
    await context.close();
  });

  test('phone: input checks, countdown, a wrong code, then the right one', async (t) => {
    if (!hasRelay) return t.skip(noRelay);
    const from = sinceNow();
    const { context, page } = await openWidget('phone');
    await page.click('#w [data-tab="phone"]');
    await page.click('#w [data-verify]');
    assert.equal(await toastText(page), '请先获取验证码');
    // (the field takes at most 11 characters, so 12 digits cannot be typed)
    for (const bad of ['23800001234', '1380000123', '1380000123a']) {
      await page.fill('#w [data-phone]', bad);
      await page.click('#w [data-send]');
      assert.equal(await toastText(page), '请输入正确的 11 位手机号', bad);
    }
    assert.equal(centerCalls(from, '/api/login/phone/send-code').length, 0);

    // blanks around the number are trimmed (set directly: typing stops at 11 characters)
    await page.$eval('#w [data-phone]', (el) => { el.value = ' 13800001234 '; });
    await page.click('#w [data-send]');
    await page.waitForFunction(() => /^\d+s$/.test(document.querySelector('#w [data-send]').textContent));
    assert.ok(await page.isDisabled('#w [data-send]'));
    assert.match(await page.textContent('#w [data-status="phone"]'), /^验证码已发送/);
    const sent = centerCalls(from, '/api/login/phone/send-code');
    assert.equal(JSON.parse(sent[0].body).phone, '13800001234');

    await page.click('#w [data-verify]');
    assert.equal(await toastText(page), '请输入验证码');
    await page.fill('#w [data-code]', '000000');
    await page.click('#w [data-verify]');
    await page.waitForFunction(() => document.querySelector('#w [data-status="phone"]').textContent === '验证码错误');
    assert.ok(!(await page.isDisabled('#w [data-verify]')));

    await page.fill('#w [data-code]', '123456');
    await page.click('#w [data-verify]');
    await page.waitForFunction(() => window.done.length === 1, null, { timeout: 15000 });
    const [done] = await page.evaluate(() => window.done);
    assert.equal(done.kind, 'phone');
    assert.equal(JSON.parse(sent[0].body).xcx_openid, done.xcx);
    const [confirm] = centerCalls(from, '/api/login/confirm');
    assert.equal(confirm.query.xcx_openid, done.xcx);
    assert.deepEqual(await storedAccount(done.xcx), ['phone|alice']);
    await context.close();
  });

  test('another number after a code was sent starts the code step again and says why', async (t) => {
    if (!hasRelay || !hasNodeAPI) return t.skip(hasRelay ? noNodeAPI : noRelay);
    for (const size of ['phone', 'desktop']) {
      stack.sim.reset();
      const from = sinceNow();
      const { context, page } = await openSingle(size, 'single_login?switch=1');
      await page.click('[data-tab="phone"]');
      await page.fill('[data-phone]', '13800001234');
      await page.click('[data-send]');
      await page.waitForFunction(() => /^\d+s$/.test(document.querySelector('[data-send]').textContent));
      await page.fill('[data-code]', '123');
      await page.fill('[data-phone]', '13900005678');
      assert.equal(await page.textContent('[data-status="phone"]'), '手机号已更改，原验证码作废，请重新获取');
      assert.equal(await page.textContent('[data-send]'), '获取验证码');
      assert.ok(!(await page.isDisabled('[data-send]')));
      assert.equal(await page.inputValue('[data-code]'), '');
      await checkA11y(page, `single-login phone changed ${size}`);
      await shot(page, 'single-login-phone-changed', size);
      await page.click('[data-verify]');
      assert.equal(await toastText(page), '请先获取验证码');

      // the login goes to the number now on screen
      await page.click('[data-send]');
      await page.waitForFunction(() => /^\d+s$/.test(document.querySelector('[data-send]').textContent));
      await page.fill('[data-code]', '123456');
      await page.click('[data-verify]');
      await page.waitForURL(/\/lookuser\?xcx=/, { timeout: 15000 });
      const sent = centerCalls(from, '/api/login/phone/send-code').map((e) => JSON.parse(e.body).phone);
      assert.deepEqual(sent, ['13800001234', '13900005678']);
      const verified = centerCalls(from, '/api/login/phone/verify-code').map((e) => JSON.parse(e.body).session_id);
      assert.equal(verified.length, 1);
      await context.close();
    }
  });

  test('server texts reach the page as text, never as markup', async (t) => {
    if (!hasRelay) return t.skip(noRelay);
    const evil = '<img src=x onerror="window.pwned=1">';
    stack.sim.script({ server: 'center', path: '/api/login/qrcode', status: 400, body: { detail: evil } });
    const { context, page } = await openWidget('phone');
    await page.click('#w [data-get="qq"]');
    await page.waitForSelector('#w [data-get="qq"]:text("重新获取")');
    assert.equal(await page.textContent('#w [data-status="qq"]'), evil);
    assert.equal(await toastText(page), evil);
    assert.equal(await page.$('#w [data-status="qq"] img'), null);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await context.close();
  });
});

describe('single-login page', () => {
  for (const size of ['phone', 'desktop']) {
    test(`a visitor logs one account in and lands on its detail page (${size})`, async (t) => {
      if (!hasRelay || !hasNodeAPI) return t.skip(hasRelay ? noNodeAPI : noRelay);
      const { context, page, errors } = await openSingle(size);
      assert.equal(await page.title(), '单账号登录 · 星港助手');
      // a visitor is not told which administrator owns the accounts
      assert.equal(await page.textContent('#notice-text'), '如需多个营地账号，请先 登录账号 再添加。');
      assert.equal(await page.getAttribute('#notice-text a', 'href'), './login');
      await checkA11y(page, `single-login ${size}`);
      await checkLayout(page, `single-login ${size}`);
      await shot(page, 'single-login', size);

      await page.click('[data-get="qq"]');
      await page.waitForSelector('[data-qr="qq"] img');
      await checkA11y(page, `single-login QR ${size}`);
      await shot(page, 'single-login-qr', size);
      await page.click('[data-tab="phone"]');
      await checkA11y(page, `single-login phone form ${size}`);
      await checkLayout(page, `single-login phone form ${size}`);
      await shot(page, 'single-login-phone', size);
      await page.click('[data-tab="qq"]');
      await page.click('[data-get="qq"]');

      await page.waitForURL(/\/lookuser\?xcx=web_[0-9a-f]{28}$/, { timeout: 20000 });
      const xcx = new URL(page.url()).searchParams.get('xcx');
      assert.equal(await page.evaluate(() => localStorage.getItem('vorn_last_xcx')), xcx);
      assert.deepEqual(await storedAccount(xcx), ['qq|alice']);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('a remembered device number goes straight to its detail page unless a switch is asked for', async (t) => {
    if (!hasRelay || !hasNodeAPI) return t.skip(hasRelay ? noNodeAPI : noRelay);
    const remember = () => localStorage.setItem('vorn_last_xcx', 'web_remembered');
    let o = await openPage(browser, stack, 'phone', 'single_login', { init: remember });
    await o.page.waitForURL(/\/lookuser\?xcx=web_remembered$/);
    await o.context.close();
    o = await openPage(browser, stack, 'phone', 'single_login?switch=0', { init: remember });
    await o.page.waitForURL(/\/lookuser\?xcx=web_remembered$/);
    await o.context.close();
    o = await openSingle('phone', 'single_login?switch=1', { init: remember });
    assert.match(o.page.url(), /single_login\?switch=1$/);
    await o.context.close();
  });
});

describe('a node without users', () => {
  let bare;
  before(async () => { bare = await startStack(); });
  after(() => bare?.stop());

  test('the single-login page shows the adduser notice and no widget', async (t) => {
    if (!hasNodeAPI) return t.skip(noNodeAPI);
    for (const size of ['phone', 'desktop']) {
      const { context, page, errors } = await openPage(browser, bare, size, 'single_login');
      await page.waitForSelector('#notice-card.notice-bad:not(.hidden)');
      assert.equal(
        await page.textContent('#notice-text'),
        '还没有创建任何用户，管理员需先在服务器上执行 vorn-node-v2 adduser <用户名> <口令> 创建用户后，本入口才能归属账号。',
      );
      assert.equal(await page.textContent('#notice-text code'), 'vorn-node-v2 adduser <用户名> <口令>');
      assert.ok(await page.isHidden('#login-card'));
      await checkA11y(page, `single-login no users ${size}`);
      await checkLayout(page, `single-login no users ${size}`);
      await shot(page, 'single-login-no-users', size);
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  test('a poll refused by the relay stops polling and shows its message', async (t) => {
    if (!hasRelay) return t.skip(noRelay);
    const { context, page } = await openWidget('phone', bare);
    await page.click('#w [data-get="qq"]');
    await page.waitForSelector('#w [data-get="qq"]:text("重新获取")', { timeout: 10000 });
    assert.equal(
      await page.textContent('#w [data-status="qq"]'),
      '节点尚未创建任何用户，请先用命令行创建节点用户（adduser）后再使用免登录入口',
    );
    assert.equal(await page.$('#toast.show'), null, 'a failed poll does not toast');
    await context.close();
  });
});
