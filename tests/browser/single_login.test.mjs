// The single-login page and the login widget in Chromium against the real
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
let built = true;

before(async () => {
  stack = await startStack({ users: [['alice', PW, 'admin']], sim: { loginPolls: { waiting: 2, scanned: 1 } } });
  browser = await launchBrowser();
  // this suite needs the login relay and the node API in the binary
  const probes = await Promise.all(['/api/node/single-login', '/api/login/status?session_id=x'].map((p) => stack.node.fetch(p)));
  built = probes.every((r) => r.status !== 501);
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

describe('single-login page and login widget', () => {
  test('QQ: the code renders, polls go waiting → scanned → success, the account is stored for the owner, the page hands over', async (t) => {
    if (!built) return t.skip('login relay or node API not in this binary');
    const from = sinceNow();
    const { context, page, errors } = await openSingle('phone');
    assert.match(await page.textContent('#notice-text'), /^如需多个营地账号，请先 登录账号 再添加。/);
    assert.equal(await page.getAttribute('#notice-text a', 'href'), './login');
    await checkA11y(page, 'single-login phone');
    await checkLayout(page, 'single-login phone');
    await shot(page, 'single-login', 'phone');

    await page.click('[data-get="qq"]');
    const img = await page.waitForSelector('[data-qr="qq"] img');
    assert.equal(await img.getAttribute('alt'), '登录二维码');
    assert.match(await img.getAttribute('src'), /^data:image\/png;base64,iVBORw0KGgo/);
    assert.ok(await page.evaluate((el) => el.complete && el.naturalWidth > 50, img), 'the code is a real image');
    assert.equal(await page.textContent('[data-status="qq"]'), '请使用手机 QQ扫码');
    await checkA11y(page, 'single-login QR');
    await shot(page, 'single-login-qr', 'phone');
    await page.waitForFunction(() => document.querySelector('[data-status="qq"]').textContent === '已扫码，请在手机上确认');
    await shot(page, 'single-login-scanned', 'phone');

    await page.waitForURL(/\/lookuser\?xcx=web_[0-9a-f]{28}$/, { timeout: 15000 });
    const xcx = new URL(page.url()).searchParams.get('xcx');
    assert.equal(await page.evaluate(() => localStorage.getItem('vorn_last_xcx')), xcx);
    const qr = centerCalls(from, '/api/login/qrcode');
    assert.equal(qr.length, 1);
    assert.equal(JSON.parse(qr[0].body).xcx_openid, xcx);
    const polls = centerCalls(from, '/api/login/status');
    assert.equal(polls.length, 4, 'waiting, waiting, scanned, success');
    const confirms = centerCalls(from, '/api/login/confirm');
    assert.equal(confirms.length, 1);
    assert.deepEqual([confirms[0].query.session_id, confirms[0].query.xcx_openid], [polls[0].query.session_id, xcx]);
    const rows = await waitFor(() => {
      const r = sql(stack.db, `SELECT a.login_type, u.username FROM accounts a JOIN node_users u ON u.id = a.owner_user_id WHERE a.xcx_openid = '${xcx}'`);
      return r.length ? r : null;
    }, { what: 'the stored account' });
    assert.deepEqual(rows, ['qq|alice']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an expired WeChat code gives "重新获取"; the new code keeps the same device number', async (t) => {
    if (!built) return t.skip('login relay or node API not in this binary');
    stack.sim.configure({ loginPolls: { waiting: 1000, scanned: 0 } });
    const from = sinceNow();
    const { context, page } = await openSingle('desktop');
    await page.click('[data-tab="wx"]');
    assert.ok(await page.isVisible('[data-panel="wx"]'));
    assert.ok(!(await page.isVisible('[data-panel="qq"]')));
    await page.click('[data-get="wx"]');
    await page.waitForSelector('[data-qr="wx"] img');
    assert.equal(await page.textContent('[data-status="wx"]'), '请使用微信扫码');
    await page.waitForFunction(() => document.querySelector('[data-status="wx"]').textContent === '等待扫码');
    await checkA11y(page, 'single-login wx desktop');
    await checkLayout(page, 'single-login desktop');
    await shot(page, 'single-login-wx', 'desktop');

    stack.sim.expireSessions();
    await page.waitForSelector('[data-get="wx"]:text("重新获取")');
    assert.equal(await page.textContent('[data-status="wx"]'), '二维码已失效，请重新获取');
    await shot(page, 'single-login-expired', 'desktop');
    const pollsAtExpiry = centerCalls(from, '/api/login/status').length;
    await page.waitForTimeout(2500);
    assert.equal(centerCalls(from, '/api/login/status').length, pollsAtExpiry, 'polling stopped');

    stack.sim.configure({ loginPolls: { waiting: 0, scanned: 0 } });
    await page.click('[data-get="wx"]');
    await page.waitForURL(/\/lookuser\?xcx=/, { timeout: 15000 });
    const codes = centerCalls(from, '/api/login/wx-qrcode').map((e) => JSON.parse(e.body).xcx_openid);
    assert.equal(codes.length, 2);
    assert.equal(codes[0], codes[1], 'one widget keeps its device number across attempts');
    assert.equal(new URL(page.url()).searchParams.get('xcx'), codes[0]);
    await context.close();
  });

  test('phone: input checks, countdown, a wrong code, then the right one', async (t) => {
    if (!built) return t.skip('login relay or node API not in this binary');
    const from = sinceNow();
    const { context, page } = await openSingle('phone');
    await page.click('[data-tab="phone"]');
    await page.click('[data-verify]');
    assert.equal(await toastText(page), '请先获取验证码');
    // (the field takes at most 11 characters, so 12 digits cannot be typed)
    for (const bad of ['23800001234', '1380000123', '1380000123a']) {
      await page.fill('[data-phone]', bad);
      await page.click('[data-send]');
      assert.equal(await toastText(page), '请输入正确的 11 位手机号', bad);
    }
    assert.equal(centerCalls(from, '/api/login/phone/send-code').length, 0);

    // blanks around the number are trimmed (set directly: typing stops at 11 characters)
    await page.$eval('[data-phone]', (el) => { el.value = ' 13800001234 '; });
    await page.click('[data-send]');
    await page.waitForFunction(() => /^\d+s$/.test(document.querySelector('[data-send]').textContent));
    assert.ok(await page.isDisabled('[data-send]'));
    assert.match(await page.textContent('[data-status="phone"]'), /^验证码已发送/);
    const sent = centerCalls(from, '/api/login/phone/send-code');
    assert.equal(JSON.parse(sent[0].body).phone, '13800001234');

    await page.click('[data-verify]');
    assert.equal(await toastText(page), '请输入验证码');
    await page.fill('[data-code]', '000000');
    await page.click('[data-verify]');
    await page.waitForFunction(() => document.querySelector('[data-status="phone"]').textContent === '验证码错误');
    assert.ok(!(await page.isDisabled('[data-verify]')));
    await checkA11y(page, 'single-login phone form');
    await checkLayout(page, 'single-login phone form');
    await shot(page, 'single-login-phone-wrong', 'phone');

    await page.fill('[data-code]', '123456');
    await page.click('[data-verify]');
    await page.waitForURL(/\/lookuser\?xcx=web_/, { timeout: 15000 });
    const xcx = new URL(page.url()).searchParams.get('xcx');
    assert.equal(JSON.parse(sent[0].body).xcx_openid, xcx);
    const [confirm] = centerCalls(from, '/api/login/confirm');
    assert.equal(confirm.query.xcx_openid, xcx);
    await context.close();
  });

  test('a remembered device number goes straight to its detail page unless a switch is asked for', async (t) => {
    if (!built) return t.skip('login relay or node API not in this binary');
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

  test('server texts reach the page as text, never as markup', async (t) => {
    if (!built) return t.skip('login relay or node API not in this binary');
    const evil = '<img src=x onerror="window.pwned=1">';
    stack.sim.script({ server: 'center', path: '/api/login/qrcode', status: 400, body: { detail: evil } });
    const { context, page } = await openSingle('phone');
    await page.click('[data-get="qq"]');
    await page.waitForSelector('[data-get="qq"]:text("重新获取")');
    assert.equal(await page.textContent('[data-status="qq"]'), evil);
    assert.equal(await toastText(page), evil);
    assert.equal(await page.$('[data-status="qq"] img'), null);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await context.close();
  });
});

describe('single-login page on a node without users', () => {
  let bare;
  before(async () => { bare = await startStack(); });
  after(() => bare?.stop());

  test('shows the adduser notice and no widget', async (t) => {
    if (!built) return t.skip('login relay or node API not in this binary');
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
    if (!built) return t.skip('login relay or node API not in this binary');
    // the widget on the sign-in-free page of a node without users: the relay answers 503
    const { context, page } = await openPage(browser, bare, 'phone', 'login.html');
    await page.addScriptTag({ url: 'login-widget.js' });
    await page.evaluate(() => {
      document.body.insertAdjacentHTML('beforeend', '<div id="w"></div>');
      window.VORN.createLoginWidget({ mount: '#w' });
    });
    await page.click('#w [data-get="qq"]');
    await page.waitForSelector('#w [data-get="qq"]:text("重新获取")', { timeout: 10000 });
    assert.equal(
      await page.textContent('#w [data-status="qq"]'),
      '节点尚未创建任何用户，请先用命令行创建节点用户（adduser）后再使用免登录入口',
    );
    await context.close();
  });
});
