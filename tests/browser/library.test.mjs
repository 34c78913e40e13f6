// The page library (VORN in shared.js) inside Chromium, served by the real
// node: requests and their failures, the 401 hand-over to sign-in, dialogs,
// formatting, and a browser whose local storage refuses.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { repoRoot } from '../e2e/lib/harness.mjs';
import { startStack, launchBrowser, openPage, shot, toastText, PW } from './lib/harness.mjs';

let stack;
let browser;
const sharedJs = readFileSync(path.join(repoRoot, 'webapp/shared.js'), 'utf8');

before(async () => {
  stack = await startStack({ users: [['alice', PW, 'admin']] });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await stack?.stop();
});

// Runs fn(VORN, arg) in the page; a failed promise comes back as {message, status, data}.
const inPage = (page, fn, arg) =>
  page.evaluate(
    async ([src, a]) => {
      const f = new Function('return ' + src)();
      try {
        return { ok: await f(window.VORN, a) };
      } catch (e) {
        return { message: e.message, status: e.status, data: e.data };
      }
    },
    [fn.toString(), arg],
  );

describe('page library', () => {
  test('API base: only a value with a leading slash survives, trailing slashes go', async () => {
    const { context, page } = await openPage(browser, stack, 'desktop', 'login.html');
    const bases = await page.evaluate((src) => {
      const out = {};
      // undefined: a page without the meta tag
      for (const v of ['__VORN_API_BASE__', '', '/', 'vorn', '/vorn/', '/vorn//', undefined]) {
        const w = {};
        const doc = { querySelector: (sel) => (sel === 'meta[name="vorn-api-base"]' && v !== undefined ? { getAttribute: () => v } : null) };
        new Function('window', 'document', src)(w, doc);
        out[String(v)] = w.VORN.API_BASE;
      }
      return out;
    }, sharedJs);
    assert.deepEqual(bases, {
      __VORN_API_BASE__: '', '': '', '/': '', vorn: '', '/vorn/': '/vorn', '/vorn//': '/vorn', undefined: '',
    });
    // the served page had its placeholder replaced (cookie path / gives empty)
    const base = () => page.evaluate(() => document.querySelector('meta[name="vorn-api-base"]').content);
    assert.equal(await base(), '__VORN_API_BASE__', 'the file itself is served unchanged');
    await page.goto(stack.url('login'));
    assert.equal(await base(), '');
    await context.close();
  });

  test('request failures carry the message, status and data', async () => {
    const { context, page } = await openPage(browser, stack, 'desktop', 'login.html');
    stack.sim.script([
      { server: 'center', path: '/api/lib/plain', status: 502, body: 'bad gateway', headers: { 'Content-Type': 'text/plain' } },
      { server: 'center', path: '/api/lib/obj', status: 400, body: { detail: { field: 'x' } } },
      { server: 'center', path: '/api/lib/msg', status: 418, body: { message: '茶壶' } },
      { server: 'center', path: '/api/lib/ok', status: 200, body: { ok: true, n: 1 } },
      { server: 'center', path: '/api/lib/empty', status: 200, body: '' },
    ]);
    const call = (p, o) => inPage(page, (V, [pp, oo]) => V.api(pp, oo), [p, o]);
    assert.deepEqual(await call('/api/lib/plain'), { message: '请求失败（502）', status: 502, data: null });
    assert.deepEqual(await call('/api/lib/obj'), { message: '{"field":"x"}', status: 400, data: { detail: { field: 'x' } } });
    assert.equal((await call('/api/lib/msg')).message, '茶壶');
    assert.deepEqual(await call('/api/lib/ok'), { ok: { ok: true, n: 1 } });
    assert.deepEqual(await call('/api/lib/empty'), { ok: null });
    // JSON body and bearer token go out as the two only headers set
    await call('/api/sim/echo', { method: 'POST', body: { a: 1 }, token: 'tok1' });
    const [seen] = stack.sim.requests({ path: '/api/sim/echo', method: 'POST' });
    assert.equal(seen.headers['content-type'], 'application/json');
    assert.equal(seen.headers.authorization, 'Bearer tok1');
    assert.equal(seen.body, '{"a":1}');
    await context.close();
  });

  test('a 401 sends the browser to sign-in with a return target, unless auth401 is false', async () => {
    const { context, page } = await openPage(browser, stack, 'phone', 'single_login?switch=1');
    const quiet = await inPage(page, (V) => V.api('/api/auth/me', { auth401: false }));
    assert.equal(quiet.status, 401);
    assert.equal(quiet.message, '请先登录节点账号');
    assert.match(page.url(), /\/single_login\?switch=1$/);
    await Promise.all([page.waitForURL(/\/login\?next=single_login%3Fswitch%3D1$/), inPage(page, (V) => V.api('/api/auth/me'))]);
    // from the sign-in page itself: plain login, no return target
    await Promise.all([page.waitForURL(/\/login$/), inPage(page, (V) => V.api('/api/auth/me'))]);
    await context.close();
  });

  test('formatting, masking and escaping', async () => {
    const { context, page } = await openPage(browser, stack, 'desktop', 'login.html');
    const r = await inPage(page, (V) => ({
      mask: [V.maskSecret(''), V.maskSecret('abcdefghijkl'), V.maskSecret('abcdefghijklm')],
      cd: [V.fmtCountdown(59), V.fmtCountdown(3600), V.fmtCountdown(0), V.fmtCountdown(61.9), V.fmtCountdown(-3)],
      win: [V.windowText(3600), V.windowText(1800), V.windowText(90), V.windowText(0), V.windowText(7200)],
      num: [V.fmtNum(12345), V.fmtNum(undefined), V.fmtNum('x'), V.fmtNum(1234567.5)],
      esc: V.esc(`<img src=x onerror="a('b')">&`),
      escNull: [V.esc(null), V.esc(undefined), V.esc(0)],
      clock: [V.fmtClock(0), V.fmtDateTime(undefined)],
      xcx: [V.newXcx(), V.newXcx()],
      hex: V.randomHex(5),
    }));
    const v = r.ok;
    assert.deepEqual(v.mask, ['—', 'abcd****', 'abcdefgh****jklm']);
    assert.deepEqual(v.cd, ['0:59', '1:00:00', '', '1:01', '']);
    assert.deepEqual(v.win, ['1 小时', '30 分钟', '90 秒', '1 小时', '2 小时']);
    assert.deepEqual(v.num, ['12,345', '0', '0', '1,234,567.5']);
    assert.equal(v.esc, '&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;');
    assert.deepEqual(v.escNull, ['', '', '0']);
    assert.deepEqual(v.clock, ['—', '—']);
    for (const x of v.xcx) assert.match(x, /^web_[0-9a-f]{28}$/);
    assert.notEqual(v.xcx[0], v.xcx[1]);
    assert.match(v.hex, /^[0-9a-f]{5}$/);
    await context.close();
  });

  test('confirmation dialogs: Escape answers false, and only the open dialog answers', async () => {
    const { context, page } = await openPage(browser, stack, 'phone', 'single_login?switch=1');
    await page.evaluate(() => {
      window.answers = [];
      window.VORN.confirmModal('第一个', '删除？\n不可恢复', '删除').then((v) => window.answers.push(['first', v]));
    });
    await page.waitForSelector('#modal.open');
    assert.equal(await page.evaluate(() => document.body.classList.contains('modal-open')), true);
    assert.equal(await page.innerHTML('.confirm-text'), '删除？<br>不可恢复');
    await shot(page, 'confirm-dialog', 'phone');
    // a toast while the sheet is open keeps clear of its buttons
    await page.evaluate(() => window.VORN.toast('已保存'));
    await page.waitForFunction(() => getComputedStyle(document.getElementById('toast')).opacity === '1');
    const [toastBox, buttonsTop] = await page.evaluate(() => [
      document.getElementById('toast').getBoundingClientRect().toJSON(),
      Math.min(...[...document.querySelectorAll('#modal [data-confirm]')].map((b) => b.getBoundingClientRect().top)),
    ]);
    assert.ok(toastBox.bottom < buttonsTop, `toast ends at ${toastBox.bottom}, buttons start at ${buttonsTop}`);
    await shot(page, 'confirm-dialog-toast', 'phone');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#modal:not(.open)', { state: 'attached' });
    await page.evaluate(() => {
      window.VORN.confirmModal('第二个', '继续？').then((v) => window.answers.push(['second', v]));
    });
    await page.click('[data-confirm="yes"]');
    await page.waitForFunction(() => window.answers.length === 2);
    assert.deepEqual(await page.evaluate(() => window.answers), [['first', false], ['second', true]]);
    // another dialog opening answers the earlier one false; modalBody leaves a closed dialog closed
    const r = await page.evaluate(async () => {
      const p = window.VORN.confirmModal('三', '三？');
      window.VORN.openModal('详情', '<p>x</p>');
      const v = await p;
      window.VORN.closeModal();
      window.VORN.modalBody('<p>late</p>');
      return [v, window.VORN.isModalOpen(), document.getElementById('modal').getAttribute('aria-hidden')];
    });
    assert.deepEqual(r, [false, false, 'true']);
    await context.close();
  });

  test('toast shows, and copying falls back without the clipboard interface', async () => {
    const { context, page } = await openPage(browser, stack, 'phone', 'login.html', {
      init: () => { Object.defineProperty(navigator, 'clipboard', { value: undefined }); },
    });
    await page.evaluate(() => {
      document.body.insertAdjacentHTML('beforeend', '<button id="cp" data-copy="web_copy_me">复制</button>');
      window.VORN.bindCopy(document, '设备号已复制');
    });
    let copied = null;
    await page.exposeFunction('seenCopy', (t) => { copied = t; });
    await page.evaluate(() => document.addEventListener('copy', () => window.seenCopy(document.getSelection().toString())));
    await page.click('#cp');
    assert.equal(await toastText(page), '设备号已复制');
    assert.equal(copied, 'web_copy_me');
    assert.equal(await page.$('textarea'), null, 'the helper text area is removed');
    await context.close();
  });

  test('a refusing local storage: reads give empty, writes are dropped, pages still work', async () => {
    const refuse = () => {
      Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('denied', 'SecurityError'); } });
    };
    const { context, page, errors } = await openPage(browser, stack, 'phone', 'single_login', { init: refuse });
    const r = await inPage(page, (V) => {
      V.device.remember('web_x');
      V.roleStore.set(5);
      V.device.forget();
      V.device.dropLegacy();
      return [V.device.last(), V.roleStore.get(), V.device.legacyAccounts()];
    });
    assert.deepEqual(r, { ok: ['', '', []] });
    // the page itself got through its start without an uncaught error
    await page.waitForSelector('#notice-card:not(.hidden)');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('storage that works keeps the three keys; a broken legacy list counts as none', async () => {
    const { context, page } = await openPage(browser, stack, 'phone', 'login.html');
    const r = await inPage(page, (V) => {
      V.device.remember('web_k');
      V.device.remember('');
      V.roleStore.set(77);
      localStorage.setItem('vorn_accounts', '{"not":"array"}');
      const broken = V.device.legacyAccounts();
      localStorage.setItem('vorn_accounts', '[{"xcx_openid":"a"}]');
      const legacy = V.device.legacyAccounts();
      V.device.dropLegacy();
      return [V.device.last(), V.roleStore.get(), broken, legacy, localStorage.getItem('vorn_accounts')];
    });
    assert.deepEqual(r.ok, ['web_k', '77', [], [{ xcx_openid: 'a' }], null]);
    await context.close();
  });
});

describe('page files', () => {
  // A node under a sub-path (/vorn/) keeps working only when no page names an
  // absolute path or another origin.
  test('links, sources and navigations are relative', async () => {
    const { readdirSync } = await import('node:fs');
    const dir = path.join(repoRoot, 'webapp');
    const bad = [];
    // Our own files; vendor/ holds a pinned library as published.
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (!e.isFile()) continue;
      const f = e.name;
      const src = readFileSync(path.join(dir, f), 'utf8');
      const patterns = [
        /\b(?:href|src|action)\s*=\s*["']\s*(?:\/|[a-z]+:\/\/)/gi,
        /location(?:\.href)?\s*=\s*["'`]\s*(?:\/|[a-z]+:\/\/)/gi,
        /location\.(?:assign|replace)\(\s*["'`]\s*(?:\/|[a-z]+:\/\/)/gi,
        /@import|url\(\s*["']?(?:https?:)?\/\//gi,
      ];
      for (const re of patterns) for (const m of src.matchAll(re)) bad.push(`${f}: ${m[0]}`);
    }
    assert.deepEqual(bad, []);
  });
});
