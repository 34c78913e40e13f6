// The account management page in Chromium against the real node and the
// upstream simulator.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startSim } from '../e2e/lib/harness.mjs';
import {
  PW, checkA11y, checkLayout, launchBrowser, openAt, seedAccounts, settled, shot, shotView, signInAs, sql, startAccountStack, toastShows,
} from './lib/account_pages.mjs';

const POWER_PORT = Number(process.env.VORN_POWER_PORT || 15599);
const LIMIT = 5;

let stack;
let browser;
let user1Id;

before(async () => {
  stack = await startAccountStack({ args: ['-ranklist-limit', String(LIMIT)] });
  browser = await launchBrowser();
  user1Id = stack.userId('user1');
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

const db = (s) => sql(stack.node.dbPath, s);
const tokenOf = (name) => db(`SELECT api_token FROM node_users WHERE username = '${name}';`)[0];

const addUser = (name) => stack.addUser(name);

// Opens the page signed in as `user` and waits for the first list.
async function managePage(user, size = 'phone', opts = {}) {
  const page = await openAt(browser, stack, size, opts);
  await signInAs(page, stack, user);
  page.listRequests = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/node/accounts' && r.method() === 'GET') page.listRequests.push(u.search);
  });
  await page.goto(stack.node.url('/batch_login'));
  await page.locator('#account-list .account-card, #account-list .empty').first().waitFor();
  return page;
}

const card = (page, xcx) => page.locator(`.account-card[data-xcx="${xcx}"]`);
const close = (page) => page.context().close();

describe('account management page', () => {
  test('credential card: masked token, full view, copy, reset with confirmation, endpoint addresses', async () => {
    const page = await managePage('user1');
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.node.base });
    const token = tokenOf('user1');
    assert.equal(token.length, 48);
    assert.equal(await page.textContent('#cred-token'), token.slice(0, 8) + '****' + token.slice(-4));
    assert.equal(await page.textContent('#cred-url-rank'), stack.node.base + '/searchherobyadcode');
    assert.equal(await page.textContent('#cred-url-role'), stack.node.base + '/searchrolenameinfo');
    assert.match(await page.textContent('#cred-at'), /^生成于 \d\d-\d\d \d\d:\d\d$/);

    await page.click('#cred-toggle');
    assert.equal(await page.textContent('#cred-token'), token);
    assert.equal(await page.textContent('#cred-toggle'), '隐藏');
    await shot(page, 'manage-cred-shown', 'phone');

    await page.click('#cred-copy');
    await toastShows(page, '凭证已复制');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);

    // Closing the confirmation keeps the token; confirming replaces it.
    await page.click('#cred-toggle');
    await page.click('#cred-reset');
    await page.locator('#modal.open').waitFor();
    assert.equal(await page.textContent('#modal-title'), '重置接口凭证');
    await page.keyboard.press('Escape');
    assert.equal(tokenOf('user1'), token);
    await page.click('#cred-reset');
    await page.click('#modal [data-confirm="yes"]');
    await toastShows(page, '凭证已重置，请更新调用方');
    const fresh = tokenOf('user1');
    assert.notEqual(fresh, token);
    assert.equal(await page.textContent('#cred-token'), fresh);
    await shot(page, 'manage-cred-reset', 'phone');
    await close(page);
  });

  test('quota card follows metered calls made with the credential, by its poll and not a list reload', async () => {
    const owner = await addUser('quota1');
    seedAccounts(stack, owner, [
      { xcx_openid: 'web_quota_a', nickname: '额度甲' },
      { xcx_openid: 'web_quota_b', nickname: '额度乙' },
      { xcx_openid: 'web_quota_off', nickname: '额度停用', enabled: false },
    ]);
    const page = await openAt(browser, stack, 'desktop');
    await page.clock.install();
    await signInAs(page, stack, 'quota1');
    const quotaPolls = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/node/quota') quotaPolls.push(r.url()); });
    await page.goto(stack.node.url('/batch_login'));
    await card(page, 'web_quota_a').waitFor();
    assert.equal(await page.textContent('#quota-limit'), `每账号 ${LIMIT} 次 / 1 小时`);
    assert.equal(await page.textContent('#quota-accounts'), '2');
    assert.equal(await page.textContent('#quota-used'), '0');
    assert.equal(await page.textContent('#quota-remaining'), String(3 * LIMIT));

    // Two enabled accounts take 2 × LIMIT calls between them, then both are full.
    const power = await startSim({ powerPort: POWER_PORT });
    try {
      const token = tokenOf('quota1');
      for (let i = 0; i < 2 * LIMIT; i++) {
        const r = await fetch(stack.node.url('/searchherobyadcode?hero_id=105&adcode=110000'), { headers: { Authorization: `Bearer ${token}` } });
        assert.equal(r.status, 200, await r.text());
      }
    } finally {
      await power.close();
    }
    await page.clock.fastForward('00:31');
    await page.locator('#quota-used', { hasText: /^10$/ }).waitFor();
    assert.equal(quotaPolls.length, 1);
    assert.equal(await page.textContent('#quota-exhausted'), '2');
    assert.equal(await page.textContent('#quota-remaining'), String(LIMIT));
    const line = card(page, 'web_quota_a').locator('.aq-line');
    assert.equal(await line.locator('.aq-value.aq-full').textContent(), `剩余 0/${LIMIT}`);
    assert.match(await line.textContent(), /恢复 \d\d:\d\d（\d+:\d\d 后恢复）$/);
    await shot(page, 'manage-quota-full', 'desktop');
    await close(page);
  });

  test('200 accounts are drawn in one go; search sends one trimmed request after typing settles', async () => {
    const owner = await addUser('bulk1');
    const many = Array.from({ length: 200 }, (_, i) => ({
      xcx_openid: `web_bulk_${String(i).padStart(3, '0')}`,
      nickname: `批量${i}`,
      remark: i === 7 ? '找到 我' : '',
    }));
    seedAccounts(stack, owner, many, { centerToo: false });
    const page = await openAt(browser, stack, 'phone');
    // Counts the changes of the list's own children once the markup is parsed.
    await page.addInitScript(() => {
      window.__listWrites = 0;
      document.addEventListener('DOMContentLoaded', () => {
        new MutationObserver((records) => { window.__listWrites += records.length; })
          .observe(document.getElementById('account-list'), { childList: true });
      });
    });
    await signInAs(page, stack, 'bulk1');
    const lists = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname === '/api/node/accounts') lists.push(u.search);
    });
    await page.goto(stack.node.url('/batch_login'));
    await page.locator('.account-card').nth(199).waitFor();
    assert.equal(await page.locator('.account-card').count(), 200);
    assert.equal(await page.evaluate(() => window.__listWrites), 1);
    assert.equal(await page.textContent('#page-foot'), '节点 test-node · 共 200 个账号');
    // Accounts the center server does not know show the expiry, each on its own card.
    await page.locator('.account-card').first().locator('.status-line .st-bad', { hasText: '登录已过期，请删除后重新添加' }).waitFor();
    await checkLayout(page, 'manage');
    await shotView(page, 'manage-200', 'phone');

    // One input event: how fast a loaded machine types is not what is tested.
    await page.locator('#keyword').fill('  ');
    await page.locator('#keyword').fill('  找到 我 ');
    await page.waitForFunction(() => document.querySelectorAll('.account-card').length === 1);
    assert.deepEqual(lists, ['', '?keyword=' + encodeURIComponent('找到 我')]);
    assert.equal(await page.textContent('.account-card .ac-name'), '批量7');
    assert.equal(await page.evaluate(() => window.__listWrites), 2);

    // the device number each card shows as UID finds its card too
    assert.equal(await page.getAttribute('#keyword', 'placeholder'), '搜索昵称 / 备注 / 营地ID / UID');
    await page.fill('#keyword', 'bulk_123');
    await page.locator('.account-card .ac-name', { hasText: '批量123' }).waitFor();
    assert.equal(await page.locator('.account-card').count(), 1);

    await page.fill('#keyword', 'nothing-like-this');
    await page.locator('#account-list .empty', { hasText: '没有匹配的账号，试试换个关键词' }).waitFor();
    await shot(page, 'manage-search-empty', 'phone');
    await close(page);
  });

  test('live status: sign-ins and roles from the center server, a refused token in red, and 刷新全部状态', async () => {
    const owner = await addUser('status1');
    seedAccounts(stack, owner, [
      { xcx_openid: 'web_status_ok', nickname: '正常号', role_count: 3 },
      { xcx_openid: 'web_status_bad', nickname: '过期号' },
    ]);
    stack.sim.expire({ xcx_openid: 'web_status_bad' });
    const page = await managePage('status1');
    const ok = card(page, 'web_status_ok').locator('.status-line');
    await ok.locator('.st-ok').waitFor();
    assert.match(await ok.textContent(), /^剩余签到 \d+ 次 · 角色 3 个 · 正常$/);
    const bad = card(page, 'web_status_bad').locator('.status-line');
    await bad.locator('.st-bad', { hasText: '登录已过期，请删除后重新添加' }).waitFor();
    await shot(page, 'manage-status', 'phone');

    await fetch(stack.sim.centerUrl + '/__sim/expired', { method: 'DELETE' });
    await page.click('#refresh-all');
    await toastShows(page, '已刷新');
    await bad.locator('.st-ok').waitFor();
    await close(page);
  });

  test('enable and disable, a failed change puts the switch back; remark; clearing the mark; deletion with confirmation', async () => {
    const owner = await addUser('acts1');
    seedAccounts(stack, owner, [
      { xcx_openid: 'web_acts_a', nickname: '动作号' },
      { xcx_openid: 'web_acts_gone', nickname: '将被删' },
      { xcx_openid: 'web_acts_mark', nickname: '带标记', invalid_at: 1700000000, invalid_reason: '' },
    ]);
    const page = await managePage('acts1');
    const a = card(page, 'web_acts_a');

    await a.locator('.switch').click();
    await toastShows(page, '已停用，不再参与接口调用');
    assert.match(await a.getAttribute('class'), /\boff\b/);
    assert.equal(await a.locator('.off-badge').isVisible(), true);
    assert.equal(db(`SELECT enabled FROM accounts WHERE xcx_openid = 'web_acts_a';`)[0], '0');
    assert.equal(await page.textContent('#quota-accounts'), '2');
    await shot(page, 'manage-disabled', 'phone');
    await a.locator('.switch').click();
    await toastShows(page, '已启用，继续参与接口调用');
    assert.doesNotMatch(await a.getAttribute('class'), /\boff\b/);

    // The account vanished behind the page's back: the switch goes back.
    db(`DELETE FROM accounts WHERE xcx_openid = 'web_acts_gone';`);
    const gone = card(page, 'web_acts_gone');
    await gone.locator('.switch').click();
    await toastShows(page, '记录不存在');
    assert.equal(await gone.locator('input[data-act="toggle"]').isChecked(), true);

    await a.locator('[data-act="remark"]').click();
    assert.equal(await page.textContent('#modal-title'), '修改备注');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'remark-input');
    await page.fill('#remark-input', '  <img src=x onerror=__x=1>大号 ');
    await page.click('#remark-save');
    await toastShows(page, '备注已保存');
    assert.equal(await a.locator('.remark-line b').textContent(), '<img src=x onerror=__x=1>大号');
    assert.equal(await a.locator('.remark-line img').count(), 0);
    assert.equal(db(`SELECT remark FROM accounts WHERE xcx_openid = 'web_acts_a';`)[0], '<img src=x onerror=__x=1>大号');

    const m = card(page, 'web_acts_mark');
    assert.equal(await m.locator('.warn-badge').getAttribute('title'), '上游判定该账号的营地 Token 已失效，接口调用时会跳过它');
    await m.locator('[data-act="clear"]').click();
    await toastShows(page, '已清除标记，该账号重新参与接口调用');
    assert.equal(await m.locator('.warn-badge, [data-act="clear"]').count(), 0);
    assert.equal(db(`SELECT token_invalid_at FROM accounts WHERE xcx_openid = 'web_acts_mark';`)[0], '0');

    // Closing the confirmation deletes nothing; confirming deletes.
    await m.locator('[data-act="delete"]').click();
    assert.equal(await page.textContent('#modal .confirm-text'), '确定删除「带标记」吗？删除后该账号不再参与接口调用（不会影响总服务器上的记录）。');
    await shot(page, 'manage-delete-confirm', 'phone');
    await page.click('#modal-close');
    assert.equal(db(`SELECT COUNT(*) FROM accounts WHERE xcx_openid = 'web_acts_mark';`)[0], '1');
    await m.locator('[data-act="delete"]').click();
    await page.click('#modal [data-confirm="yes"]');
    await toastShows(page, '已删除账号');
    await m.waitFor({ state: 'detached' });
    assert.equal(db(`SELECT COUNT(*) FROM accounts WHERE xcx_openid = 'web_acts_mark';`)[0], '0');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(page.errors, []);
    await close(page);
  });

  test('remark: the limit shows while typing; a longer text is refused whole, not cut', async () => {
    const owner = await addUser('remark1');
    seedAccounts(stack, owner, [{ xcx_openid: 'web_remark_a', nickname: '备注号' }], { centerToo: false });
    for (const size of ['phone', 'desktop']) {
      const page = await managePage('remark1', size);
      const a = card(page, 'web_remark_a');
      await a.locator('[data-act="remark"]').click();
      assert.match(await page.textContent('#modal label[for="remark-input"]'), /最多 32 个字/);
      assert.equal(await page.textContent('#remark-count'), '0 / 32');
      await page.fill('#remark-input', '大号😀');
      assert.equal(await page.textContent('#remark-count'), '3 / 32', 'characters, not UTF-16 units');
      // a paste far over the limit stays whole on screen, and cannot be saved
      const long = '长'.repeat(5000);
      await page.fill('#remark-input', long);
      assert.equal(await page.inputValue('#remark-input'), long);
      assert.equal(await page.textContent('#remark-count'), '已超出 4968 个字（最多 32 个字）');
      assert.ok(await page.isDisabled('#remark-save'));
      await page.press('#remark-input', 'Enter');
      await checkA11y(page, `remark over ${size}`);
      await shot(page, 'manage-remark-over', size);
      assert.equal(db(`SELECT '[' || remark || ']' FROM accounts WHERE xcx_openid = 'web_remark_a';`)[0], '[]');
      // exactly 32 saves
      const fits = '星'.repeat(32);
      await page.fill('#remark-input', fits);
      assert.equal(await page.textContent('#remark-count'), '32 / 32');
      await page.click('#remark-save');
      await toastShows(page, '备注已保存');
      assert.equal(db(`SELECT remark FROM accounts WHERE xcx_openid = 'web_remark_a';`)[0], fits);
      db(`UPDATE accounts SET remark = '' WHERE xcx_openid = 'web_remark_a';`);
      assert.deepEqual(page.errors, []);
      await close(page);
    }
  });

  test('refresh takes the center server\'s profile; its 401 is shown on the page', async () => {
    const owner = await addUser('refresh1');
    seedAccounts(stack, owner, [
      { xcx_openid: 'web_refresh_a', nickname: '旧昵称', role_count: 1 },
      { xcx_openid: 'web_refresh_b', nickname: '会被拒' },
    ]);
    for (const u of stack.sim.state.users.values()) if (u.xcx_openid === 'web_refresh_a') u.nickname = '新昵称';
    stack.sim.expire({ xcx_openid: 'web_refresh_b' });
    const page = await managePage('refresh1');

    await card(page, 'web_refresh_a').locator('[data-act="refresh"]').click();
    await toastShows(page, '已刷新账号信息');
    assert.equal(await card(page, 'web_refresh_a').locator('.ac-name').textContent(), '新昵称');
    assert.equal(db(`SELECT nickname FROM accounts WHERE xcx_openid = 'web_refresh_a';`)[0], '新昵称');

    const b = card(page, 'web_refresh_b').locator('[data-act="refresh"]');
    await b.click();
    await toastShows(page, '刷新失败: ', { kind: 'error' });
    assert.equal(new URL(page.url()).pathname, '/batch_login');
    assert.equal(await b.isEnabled(), true);
    await shot(page, 'manage-refresh-401', 'phone');
    await close(page);
  });

  test('adding an account through the widget: the simulator completes the QR login', async () => {
    const owner = await addUser('adder1');
    const page = await managePage('adder1');
    await page.locator('#account-list .empty', { hasText: '你名下还没有账号' }).waitFor();
    await shot(page, 'manage-empty', 'phone');
    await page.click('#add-account');
    assert.equal(await page.textContent('#modal-title'), '添加账号');
    await page.click('#add-mount [data-get="qq"]');
    await page.locator('#add-mount [data-qr="qq"] img').waitFor();
    await shot(page, 'manage-add-qr', 'phone');
    await toastShows(page, '账号已添加', { timeout: 20000 });
    assert.equal(await page.locator('#modal.open').count(), 0);
    await page.locator('.account-card').first().waitFor();
    const xcx = await page.locator('.account-card').first().getAttribute('data-xcx');
    assert.match(xcx, /^web_[0-9a-f]{28}$/);
    assert.equal(db(`SELECT owner_user_id FROM accounts WHERE xcx_openid = '${xcx}';`)[0], String(owner));
    await close(page);
  });

  test('password change: empty and mismatched entries, a wrong old password stays on the page, then success', async () => {
    await addUser('pwd1');
    const page = await managePage('pwd1');
    await page.click('#change-pwd');
    assert.equal(await page.textContent('#modal-title'), '修改口令');
    // each error at its field
    await page.click('#pwd-save');
    await page.locator('#pwd-old-err', { hasText: '请填写当前口令' }).waitFor();
    await page.fill('#pwd-old', 'Wrong-pass-9');
    await page.fill('#pwd-new', 'Brand-new-2');
    await page.fill('#pwd-new2', 'Brand-new-3');
    await page.click('#pwd-save');
    await page.locator('#pwd-new2-err', { hasText: '两次输入的新口令不一致' }).waitFor();
    await page.fill('#pwd-new2', 'Brand-new-2');
    await page.click('#pwd-save');
    await page.locator('#pwd-old-err', { hasText: '原口令不正确' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/batch_login');
    assert.equal(await page.isEnabled('#pwd-save'), true);
    await shot(page, 'manage-password', 'phone');
    await page.fill('#pwd-old', PW);
    await page.click('#pwd-save');
    await toastShows(page, '口令已更新，其他设备上的登录已退出');
    assert.equal(await page.locator('#modal.open').count(), 0);
    const r = await fetch(stack.node.url('/api/auth/login'), {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username: 'pwd1', password: 'Brand-new-2' }),
    });
    assert.equal(r.status, 200);
    await close(page);
  });

  test('the scope switch: absent for a user; an administrator sees every account in the global view', async () => {
    seedAccounts(stack, user1Id, [{ xcx_openid: 'web_scope_u1', nickname: '用户一的号' }]);
    const userPage = await managePage('user1');
    assert.equal(await userPage.isVisible('#scope-switch'), false);
    await close(userPage);

    const page = await managePage('admin1', 'desktop');
    const quotas = [];
    page.on('request', (r) => { const u = new URL(r.url()); if (u.pathname === '/api/node/quota') quotas.push(u.search); });
    assert.equal(await page.isVisible('#scope-switch'), true);
    assert.equal(await page.textContent('#node-role'), '管理员');
    assert.equal(await card(page, 'web_scope_u1').count(), 0);
    await page.click('#scope-switch [data-scope="all"]');
    await card(page, 'web_scope_u1').waitFor();
    assert.match(await page.textContent('#page-foot'), /（全局视图）$/);
    assert.equal(page.listRequests.at(-1), '?scope=all');
    await page.click('#refresh-all');
    await toastShows(page, '已刷新');
    assert.deepEqual(quotas, ['?scope=all']);
    await shotView(page, 'manage-scope-all', 'desktop');
    await close(page);
  });

  test('accounts kept in the browser are moved onto the node once', async () => {
    const owner = await addUser('legacy1');
    const kept = JSON.stringify([
      { xcx: 'web_legacy_one', token: 'at_legacy', nickname: '旧浏览器号', login_type: 'wx' },
      { xcx_openid: '  ' },
    ]);
    const page = await openAt(browser, stack, 'phone', { storage: { vorn_accounts: kept } });
    const syncs = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/node/accounts' && r.method() === 'POST') syncs.push(r.postDataJSON()); });
    await signInAs(page, stack, 'legacy1');
    await page.goto(stack.node.url('/batch_login'));
    await toastShows(page, '已把浏览器里保存的 1 个账号迁移到节点');
    await card(page, 'web_legacy_one').waitFor();
    assert.deepEqual(syncs, [{ accounts: [{ xcx_openid: 'web_legacy_one', openid: '', access_token: 'at_legacy', nickname: '旧浏览器号', login_type: 'wx' }] }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('vorn_accounts')), null);
    assert.equal(db(`SELECT owner_user_id FROM accounts WHERE xcx_openid = 'web_legacy_one';`)[0], String(owner));
    await page.reload();
    await card(page, 'web_legacy_one').waitFor();
    assert.equal(syncs.length, 1);
    await close(page);
  });

  test('sign-out leads to the sign-in page; a lost session on load as well', async () => {
    const page = await managePage('user1');
    await page.click('#logout');
    await page.waitForURL(/\/login$/);
    await page.goto(stack.node.url('/batch_login'));
    await page.waitForURL(/\/login\?next=batch_login$/);
    await close(page);
  });

  for (const size of ['phone', 'desktop']) {
    test(`no serious accessibility or layout faults at the ${size} size, with and without a dialog`, async () => {
      const page = await managePage('user1', size);
      await page.locator('.status-line .st-ok, .status-line .st-bad').first().waitFor();
      await settled(page);
      await checkA11y(page, 'manage');
      await checkLayout(page, 'manage');
      await shot(page, 'manage', size);
      await page.click('#change-pwd');
      await settled(page);
      await checkA11y(page, 'manage');
      await checkLayout(page, 'manage');
      await shot(page, 'manage-password-dialog', size);
      assert.deepEqual(page.errors, []);
      await close(page);
    });
  }
});
