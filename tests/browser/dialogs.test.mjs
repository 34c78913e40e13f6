// Dialogs and tabs with the keyboard alone (the WAI-ARIA dialog and tabs
// patterns), and a closed "添加账号" dialog that really ends its login.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openAt, seedAccounts, shot, signInAs, startAccountStack, toastShows } from './lib/account_pages.mjs';

let stack;
let browser;

before(async () => {
  stack = await startAccountStack();
  browser = await launchBrowser();
  seedAccounts(stack, stack.userId('user1'), [
    { xcx_openid: 'web_keys_1', nickname: '键盘一号', remark: '大号' },
    { xcx_openid: 'web_keys_2', nickname: '键盘二号' },
  ]);
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function managePage(size = 'desktop') {
  const page = await openAt(browser, stack, size);
  await signInAs(page, stack, 'user1');
  await page.goto(stack.node.url('/batch_login'));
  await page.locator('#account-list .account-card').first().waitFor();
  return page;
}

// What has the keyboard's focus: its id, else a data- hook, else its text.
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  for (const k of ['data-confirm', 'data-get', 'data-tab', 'data-sheet', 'data-act', 'data-action']) {
    if (a.hasAttribute(k)) return `[${k}=${a.getAttribute(k)}]`;
  }
  if (a.id) return '#' + a.id;
  return a.tagName.toLowerCase() + ':' + a.textContent.trim();
});

const inSheet = (page) => page.evaluate(() => !!document.activeElement?.closest('#modal .modal-sheet'));
const behindInert = (page) => page.evaluate(() =>
  [...document.body.children].filter((c) => c.id !== 'modal' && c.id !== 'toast' && c.tagName !== 'SCRIPT').every((c) => c.inert));

// Opens a dialog from a focused control with Enter; checks where focus
// lands, that Tab and Shift+Tab go round inside, that the page behind is
// inert, then closes it with `how` and checks focus is back on the opener.
async function walkDialog(page, opener, firstFocus, how = 'Escape') {
  await page.focus(opener);
  await page.keyboard.press('Enter');
  await page.locator('#modal.open').waitFor();
  assert.equal(await focused(page), firstFocus, `${opener}: focus on open`);
  assert.equal(await behindInert(page), true, `${opener}: page behind inert`);
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(key);
      assert.equal(await inSheet(page), true, `${opener}: ${key} #${i + 1} left the dialog (${await focused(page)})`);
    }
  }
  if (how === 'Escape') {
    await page.keyboard.press('Escape');
  } else {
    // ✕ by the keyboard: Shift+Tab round to it, then Enter
    for (let i = 0; i < 20 && (await focused(page)) !== '#modal-close'; i++) await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), '#modal-close');
    await page.keyboard.press('Enter');
  }
  await page.locator('#modal:not(.open)').waitFor({ state: 'attached' });
  assert.equal(await behindInert(page), false, `${opener}: page behind usable again`);
  assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), opener), true,
    `${opener}: focus back on the opener after ${how} (now ${await focused(page)})`);
}

describe('dialogs by the keyboard', () => {
  test('management page: every dialog takes focus, keeps Tab inside, closes by Escape and ✕ back to its opener', async () => {
    const page = await managePage();
    const card = '.account-card[data-xcx="web_keys_1"]';
    await walkDialog(page, '#add-account', '[data-get=qq]');
    await walkDialog(page, '#add-account', '[data-get=qq]', 'close');
    await walkDialog(page, '#change-pwd', '#pwd-old');
    await walkDialog(page, `${card} [data-act="remark"]`, '#remark-input', 'close');
    await walkDialog(page, `${card} [data-act="delete"]`, '[data-confirm=yes]');
    await walkDialog(page, '#cred-reset', '[data-confirm=yes]', 'close');
    await shot(page, 'keys-after-dialogs', 'desktop');

    // Enter on 重置 opens the question, a second Enter answers it
    const before = await page.textContent('#cred-token');
    await page.focus('#cred-reset');
    await page.keyboard.press('Enter');
    await page.locator('#modal.open').waitFor();
    await page.keyboard.press('Enter');
    await toastShows(page, '凭证已重置，请更新调用方');
    assert.notEqual(await page.textContent('#cred-token'), before);
    assert.equal(await focused(page), '#cred-reset');
    await page.context().close();
  });

  test('login widget tabs: arrows, Home and End choose the tab; only the chosen one is a Tab stop', async () => {
    const page = await managePage('phone');
    await page.focus('#add-account');
    await page.keyboard.press('Enter');
    await page.locator('#modal.open [data-get="qq"]').waitFor();
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), '[data-tab=qq]');
    const chosen = () => page.evaluate(() => ({
      tab: document.querySelector('#modal [data-tab][aria-selected="true"]').getAttribute('data-tab'),
      panel: document.querySelector('#modal [data-panel].active').getAttribute('data-panel'),
      stops: [...document.querySelectorAll('#modal [data-tab]')].filter((t) => t.tabIndex === 0).length,
    }));
    for (const [key, want] of [['ArrowRight', 'wx'], ['ArrowRight', 'phone'], ['ArrowRight', 'qq'], ['ArrowLeft', 'phone'], ['Home', 'qq'], ['End', 'phone']]) {
      await page.keyboard.press(key);
      assert.equal(await focused(page), `[data-tab=${want}]`, key);
      assert.deepEqual(await chosen(), { tab: want, panel: want, stops: 1 }, key);
    }
    await page.keyboard.press('Tab');
    assert.match(await focused(page), /-phone$/, 'Tab from the tabs goes into the panel');
    await shot(page, 'keys-widget-phone-tab', 'phone');
    await page.context().close();
  });

  test('the enable switch keeps the keyboard after a toggle', async () => {
    const page = await managePage();
    const sw = '.account-card[data-xcx="web_keys_2"] [data-act="toggle"]';
    await page.focus(sw);
    await page.keyboard.press('Space');
    await toastShows(page, '已停用，不再参与接口调用');
    await page.waitForFunction((s) => !document.querySelector(s).disabled, sw);
    assert.equal(await page.evaluate((s) => document.activeElement === document.querySelector(s), sw), true);
    await page.keyboard.press('Space');
    await toastShows(page, '已启用，继续参与接口调用');
    await page.waitForFunction((s) => !document.querySelector(s).disabled, sw);
    assert.equal(await page.evaluate((s) => document.activeElement === document.querySelector(s), sw), true);
    await page.context().close();
  });

  test('password change: Enter submits, each error shows at its field', async () => {
    for (const size of ['phone', 'desktop']) {
      const page = await managePage(size);
      await page.focus('#change-pwd');
      await page.keyboard.press('Enter');
      await page.locator('#pwd-old').waitFor();
      const err = (id) => page.textContent(`#${id}-err`);
      await page.keyboard.press('Enter');
      assert.equal(await err('pwd-old'), '请填写当前口令');
      assert.equal(await page.getAttribute('#pwd-old', 'aria-invalid'), 'true');
      await page.keyboard.type('wrong-old-1');
      assert.equal(await err('pwd-old'), '', 'typing clears the error');
      await page.keyboard.press('Tab');
      await page.keyboard.type('NewPassw0rd');
      await page.keyboard.press('Tab');
      await page.keyboard.type('NewPassw0rd-typo');
      await page.keyboard.press('Enter');
      assert.equal(await err('pwd-new2'), '两次输入的新口令不一致');
      assert.equal(await focused(page), '#pwd-new2');
      await page.fill('#pwd-new2', 'NewPassw0rd');
      await page.keyboard.press('Enter');
      await page.locator('#pwd-old-err', { hasText: '原口令不正确' }).waitFor();
      assert.equal(await focused(page), '#pwd-old');
      await page.fill('#pwd-old', 'Passw0rd!');
      await page.fill('#pwd-new', 'short1');
      await page.fill('#pwd-new2', 'short1');
      await page.keyboard.press('Enter');
      await page.locator('#pwd-new-err:not(:empty)').waitFor();
      await shot(page, 'keys-password-errors', size);
      assert.equal(await page.isVisible('#modal.open'), true, 'the dialog stays with the errors');
      await page.context().close();
    }
  });

  test('detail page: the log, shop and battle dialogs by the keyboard; shop sheets by arrows', async () => {
    stack.sim.seedAccount({ xcx_openid: 'web_keys_detail', login_type: 'qq', currency: 1000 });
    const page = await openAt(browser, stack, 'phone');
    await page.goto(stack.node.url('/lookuser?xcx=web_keys_detail'));
    await page.locator('#main-view:not(.hidden)').waitFor();
    await page.locator('#role-card .battle-btn').waitFor();
    await walkDialog(page, '[data-action="logs"]', '#modal-close');
    await walkDialog(page, '#role-card [data-action="battle"]', '#modal-close', 'close');
    await page.locator('#shop-sub', { hasText: '当前' }).waitFor();
    await page.focus('[data-action="shop"]');
    await page.keyboard.press('Enter');
    await page.locator('#modal.open [data-sheet]').first().waitFor();
    assert.equal(await inSheet(page), true);
    await page.focus('#modal [data-sheet="week"]');
    const sheet = () => page.evaluate(() => ({
      tab: document.querySelector('#modal [data-sheet][aria-selected="true"]').getAttribute('data-sheet'),
      panel: document.querySelector('#modal .sheet-panel:not(.hidden)').getAttribute('data-panel'),
    }));
    for (const [key, want] of [['ArrowRight', 'period'], ['ArrowRight', 'week'], ['End', 'period'], ['Home', 'week'], ['ArrowLeft', 'period']]) {
      await page.keyboard.press(key);
      assert.equal(await focused(page), `[data-sheet=${want}]`, key);
      assert.deepEqual(await sheet(), { tab: want, panel: want }, key);
    }
    await page.keyboard.press('Escape');
    assert.equal(await focused(page), '[data-action=shop]');
    await page.context().close();
  });
});

describe('closing 添加账号 ends its login', () => {
  const loginCalls = (since) => stack.sim.requests({ server: 'center' })
    .filter((r) => r.seq > since && (r.path === '/api/login/status' || r.path === '/api/login/confirm'));
  const lastSeq = () => Math.max(0, ...stack.sim.requests({}).map((r) => r.seq));

  for (const how of ['Escape', '✕', 'mask']) {
    test(`closed by ${how} right after the code: no poll, no confirm, no account`, async () => {
      const page = await managePage('phone');
      await page.click('#add-account');
      await page.click('#modal [data-get="qq"]');
      await page.locator('#modal [data-qr="qq"] img').waitFor();
      const since = lastSeq();
      if (how === 'Escape') await page.keyboard.press('Escape');
      else if (how === '✕') await page.click('#modal-close');
      else await page.mouse.click(195, 40);  // the mask above the sheet
      await page.locator('#modal:not(.open)').waitFor({ state: 'attached' });
      await sleep(7000);  // three poll periods, past the simulator's success
      assert.deepEqual(loginCalls(since).map((r) => r.path), [], 'login requests after closing');
      assert.equal(await page.locator('.account-card').count(), 2);
      await page.context().close();
    });
  }

  test('a poll in flight when the dialog closes is ignored', async () => {
    // the status poll answers success, late: a live widget would confirm
    stack.sim.script({ server: 'center', path: '/api/login/status', body: { status: 'success', message: '登录成功' }, delay: 1500, times: 1 });
    const page = await managePage('desktop');
    await page.click('#add-account');
    await page.click('#modal [data-get="qq"]');
    await page.locator('#modal [data-qr="qq"] img').waitFor();
    const since = lastSeq();
    await page.waitForRequest((r) => r.url().includes('/api/login/status'));
    await page.keyboard.press('Escape');
    await sleep(4000);
    const after = loginCalls(since).map((r) => r.path);
    assert.deepEqual(after, ['/api/login/status'], 'only the poll that was on its way');
    await page.context().close();
  });
});
