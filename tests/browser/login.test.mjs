// The sign-in page in Chromium against the real node: return targets, the
// server's error and throttle texts, the signed-in redirect in the browser,
// and both sizes checked by axe-core and by eye (screenshots).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, launchBrowser, openPage, shot, checkA11y, checkLayout, signIn, PW } from './lib/harness.mjs';

let stack;
let browser;

before(async () => {
  stack = await startStack({ users: [['alice', PW, 'admin'], ['bob', PW], ['carol', PW]] });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await stack?.stop();
});

async function fill(page, user, pw) {
  await page.fill('#username', user);
  await page.fill('#password', pw);
  await page.click('#submit');
}

describe('sign-in page', () => {
  for (const size of ['phone', 'desktop']) {
    test(`looks right and passes axe at ${size} size`, async () => {
      const { context, page, errors } = await openPage(browser, stack, size, 'login');
      await page.waitForLoadState('networkidle');
      assert.equal(await page.title(), '星港助手');
      await checkLayout(page, `login ${size}`);
      await checkA11y(page, `login ${size}`);
      await shot(page, 'login', size);

      // the show/hide toggle, then an error state with the shaking card
      await page.fill('#password', 'secret');
      await page.click('#toggle-pwd');
      assert.equal(await page.getAttribute('#password', 'type'), 'text');
      assert.equal(await page.textContent('#toggle-pwd'), '隐藏');
      await page.click('#toggle-pwd');
      assert.equal(await page.getAttribute('#password', 'type'), 'password');
      await fill(page, 'carol', 'wrong-pass1');
      await page.waitForSelector('#login-error:not(.hidden)');
      await checkA11y(page, `login error ${size}`);
      await shot(page, 'login-error', size);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('signing in follows a relative next, unsafe ones land on batch_login', async () => {
    const cases = [
      ['login?next=' + encodeURIComponent('lookuser?xcx=web_1'), /\/lookuser\?xcx=web_1$/],
      ['login?next=' + encodeURIComponent('/evil'), /\/batch_login$/],
      ['login?next=' + encodeURIComponent('http://evil.example/x'), /\/batch_login$/],
      ['login?next=' + encodeURIComponent('\\evil'), /\/batch_login$/],
      ['login?next=' + encodeURIComponent('a/../../x'), /\/batch_login$/],
      ['login', /\/batch_login$/],
    ];
    for (const [rel, want] of cases) {
      const { context, page, errors } = await openPage(browser, stack, 'phone', rel);
      await fill(page, 'alice', PW);
      await page.waitForURL(want);
      assert.deepEqual(errors, [], rel);
      await context.close();
    }
  });

  test('empty fields are refused in the page without a request', async () => {
    const { context, page, requests } = await openPage(browser, stack, 'phone', 'login');
    await page.waitForLoadState('networkidle');
    for (const [u, p] of [['   ', PW], ['alice', '']]) {
      await fill(page, u, p);
      assert.equal(await page.textContent('#login-error'), '请填写用户名与口令');
    }
    assert.equal(requests.filter((r) => r.url.endsWith('/api/auth/login')).length, 0);
    await context.close();
  });

  test('a wrong password shows the server text and selects the password; five failures lock the name', async () => {
    const { context, page } = await openPage(browser, stack, 'phone', 'login');
    for (let i = 1; i <= 5; i++) {
      await fill(page, 'bob', 'wrong-pass' + i);
      await page.waitForFunction(() => !document.querySelector('#submit').disabled && !document.querySelector('#login-error').classList.contains('hidden'));
      assert.equal(await page.textContent('#login-error'), '用户名或口令错误');
      assert.equal(await page.textContent('#submit'), '登录');
      const sel = await page.evaluate(() => {
        const p = document.querySelector('#password');
        return [document.activeElement === p, p.selectionStart, p.selectionEnd, p.value.length];
      });
      assert.deepEqual(sel, [true, 0, ('wrong-pass' + i).length, ('wrong-pass' + i).length]);
      assert.ok(await page.$('#auth-card.shake'));
    }
    await fill(page, 'bob', PW);
    await page.waitForFunction(() => /失败次数过多/.test(document.querySelector('#login-error').textContent));
    assert.match(await page.textContent('#login-error'), /^失败次数过多，请 \d+ 分钟后再试$/);
    await shot(page, 'login-throttled', 'phone');
    await context.close();
  });

  test('a signed-in caller is sent on by the server, and by the page itself', async () => {
    const { context, page } = await openPage(browser, stack, 'desktop', 'login');
    await signIn(page, 'alice', PW);
    // the server redirects /login; the file itself (no redirect) checks in the browser
    await page.goto(stack.url('login?next=' + encodeURIComponent('lookuser?xcx=web_2')));
    await page.waitForURL(/\/lookuser\?xcx=web_2$/);
    await page.goto(stack.url('login.html?next=' + encodeURIComponent('lookuser?xcx=web_3')));
    await page.waitForURL(/\/lookuser\?xcx=web_3$/);
    await context.close();
  });

  test('the node version or, when health fails, the footnote', async () => {
    const health = await stack.node.fetch('/api/node/health');
    const { context, page } = await openPage(browser, stack, 'phone', 'login');
    await page.waitForLoadState('networkidle');
    if (health.ok) {
      const { version } = await health.json();
      assert.equal(await page.textContent('#node-version'), String(version));
    } else {
      assert.equal(await page.textContent('#node-meta'), '节点信息读取失败，仍可尝试登录');
    }
    await context.close();
  });
});
