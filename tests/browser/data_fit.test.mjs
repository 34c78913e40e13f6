// What real data and a new user meet on the pages: the center's pictures on
// a host of their own, data of any length, whose account is whose, the
// quota of disabled accounts, how to call the API, the previous sign-in, a
// mistyped device number, and the demo's accounts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { repoRoot, runBin, startSim } from '../e2e/lib/harness.mjs';
import {
  checkLayout, launchBrowser, openAt, seedAccounts, shot, shotView, signInAs, sql, startAccountStack, toastShows,
} from './lib/account_pages.mjs';

const POWER_PORT = Number(process.env.VORN_POWER_PORT || 15599);
const SIZES = ['phone', 'desktop'];

let stack;
let browser;

before(async () => {
  stack = await startAccountStack();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

const db = (s) => sql(stack.node.dbPath, s);

async function managePage(user, size, url = '/batch_login') {
  const page = await openAt(browser, stack, size);
  await signInAs(page, stack, user);
  await page.goto(stack.node.url(url));
  await page.locator('#account-list .account-card, #account-list .empty').first().waitFor();
  return page;
}

async function detailPage(query, size, opts = {}) {
  const page = await openAt(browser, stack, size, opts);
  await page.goto(stack.node.url('/lookuser' + query));
  await page.locator('#main-view:not(.hidden), #boot-fail:not(.hidden)').first().waitFor();
  return page;
}

describe('pictures of the center', () => {
  test('role and gift icons from the center\'s own host load, with no policy violation', async () => {
    stack.sim.configure({ remotePictures: true });
    try {
      stack.sim.seedAccount({ xcx_openid: 'web_fit_pics', login_type: 'qq', currency: 1000 });
      for (const size of SIZES) {
        const page = await detailPage('?xcx=web_fit_pics', size);
        const icon = page.locator('#role-card img.role-icon');
        await icon.waitFor();
        assert.ok((await icon.getAttribute('src')).startsWith(stack.sim.centerUrl + '/api/sim/picture/'), 'a picture on another origin');
        assert.notEqual(new URL(stack.sim.centerUrl).origin, new URL(stack.node.base).origin);
        await page.waitForFunction(() => document.querySelector('#role-card img.role-icon').naturalWidth > 0);
        await page.locator('#shop-sub', { hasText: '当前' }).waitFor();
        await page.click('[data-action="shop"]');
        await page.locator('#modal .gift img').first().waitFor();
        await page.waitForFunction(() => [...document.querySelectorAll('#modal .sheet-panel:not(.hidden) .gift img')]
          .every((i) => i.complete && i.naturalWidth > 0 && !i.classList.contains('hidden')));
        await shot(page, 'fit-remote-pictures-shop', size);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      }
    } finally {
      stack.sim.configure({ remotePictures: false });
    }
  });
});

describe('data of any length stays in its card', () => {
  test('a 20,000-character remark and a long nickname keep the card small at both sizes; the dialog holds the whole remark', async () => {
    const owner = await stack.addUser('longdata');
    const remark = '很长的备注'.repeat(4000);
    seedAccounts(stack, owner, [
      { xcx_openid: 'web_fit_long', nickname: 'N'.repeat(300), remark },
      { xcx_openid: 'web_fit_short', nickname: '短', remark: '小号' },
    ], { centerToo: false });
    for (const size of SIZES) {
      const page = await managePage('longdata', size);
      const long = page.locator('.account-card[data-xcx="web_fit_long"]');
      const short = page.locator('.account-card[data-xcx="web_fit_short"]');
      const [hl, hs] = [(await long.boundingBox()).height, (await short.boundingBox()).height];
      assert.ok(hl <= hs + 2, `${size}: long card ${hl} px, short card ${hs} px`);
      await checkLayout(page, `long data ${size}`);
      assert.equal(await long.locator('.remark-line b').getAttribute('title'), remark);
      await shotView(page, 'fit-long-remark', size);
      await long.locator('[data-act="remark"]').click();
      assert.equal(await page.inputValue('#remark-input'), remark);
      await page.context().close();
    }
  });

  test('the remark counter counts what a person sees: five family emoji are five', async () => {
    const page = await managePage('longdata', 'phone');
    await page.locator('.account-card[data-xcx="web_fit_short"] [data-act="remark"]').click();
    const family = '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}\u200D\u{1F466}';
    await page.fill('#remark-input', family.repeat(5));
    assert.equal(await page.textContent('#remark-count'), '5 / 32');
    assert.equal(await page.isDisabled('#remark-save'), false);
    await page.fill('#remark-input', '字'.repeat(33));
    assert.equal(await page.textContent('#remark-count'), '已超出 1 个字（最多 32 个字）');
    await page.context().close();
  });
});

describe('whose account, which quota, how to call', () => {
  test('in 全部账号 each card names its owner, and the keyword finds accounts by owner name', async () => {
    const owner = await stack.addUser('ownerzed');
    seedAccounts(stack, owner, [{ xcx_openid: 'web_fit_owned', nickname: '别人的号' }], { centerToo: false });
    for (const size of SIZES) {
      const page = await managePage('admin1', size);
      assert.equal(await page.locator('.owner-line').count(), 0, 'no owner line in 我的账号');
      await page.click('#scope-switch [data-scope="all"]');
      const card = page.locator('.account-card[data-xcx="web_fit_owned"]');
      await card.waitFor();
      assert.equal((await card.locator('.owner-line').textContent()).trim(), '归属 ownerzed');
      await page.fill('#keyword', 'ownerz');
      await page.waitForFunction(() => document.querySelectorAll('.account-card').length === 1);
      assert.equal(await page.locator('.account-card').getAttribute('data-xcx'), 'web_fit_owned');
      await shot(page, 'fit-owner-search', size);
      await page.context().close();
    }
    // the owner's name matches only across owners: in their own scope it
    // would match every card
    const own = await stack.node.fetch('/api/node/accounts?keyword=ownerz', { headers: { Cookie: await cookieOf('ownerzed') } });
    assert.equal((await own.json()).count, 0);
  });

  test('nine accounts, one disabled: the remainder says it counts the disabled one, and what is usable', async () => {
    const owner = await stack.addUser('quota9');
    seedAccounts(stack, owner, Array.from({ length: 9 }, (_, i) => ({ xcx_openid: `web_fit_q${i}`, nickname: `额度${i}`, enabled: i !== 8 })), { centerToo: false });
    for (const size of SIZES) {
      const page = await managePage('quota9', size);
      assert.equal(await page.textContent('#quota-accounts'), '8');
      assert.equal(await page.textContent('#quota-remaining'), '900');
      assert.equal(await page.textContent('#quota-remaining-label'), '剩余额度（含停用）');
      assert.equal(await page.textContent('#quota-usable'), '其中可用 800');
      await page.locator('#quota-card').screenshot({ path: `${repoRoot}/tests/browser/screenshots/fit-quota-card-${size}.png` });
      // all enabled: the plain label, no second figure
      await page.click('.account-card[data-xcx="web_fit_q8"] .switch');
      await toastShows(page, '已启用，继续参与接口调用');
      assert.equal(await page.textContent('#quota-remaining-label'), '剩余额度');
      assert.equal(await page.isVisible('#quota-usable'), false);
      await page.click('.account-card[data-xcx="web_fit_q8"] .switch');
      await toastShows(page, '已停用，不再参与接口调用');
      await page.context().close();
    }
  });

  test('the credential card shows a copyable call, the other two ways, and the reply headers a real call carries', async () => {
    const owner = await stack.addUser('caller');
    seedAccounts(stack, owner, [{ xcx_openid: 'web_fit_call', nickname: '调用' }], { centerToo: false });
    const token = db(`SELECT api_token FROM node_users WHERE id = ${owner};`)[0];
    for (const size of SIZES) {
      const page = await managePage('caller', size);
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.node.base });
      const shown = await page.textContent('#cred-example');
      assert.equal(shown, `curl -H "Authorization: Bearer <凭证>" \\\n  '${stack.node.base}/searchherobyadcode?hero_id=105&adcode=440300'`);
      await page.click('#cred-example-copy');
      await toastShows(page, '示例已复制');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shown.replace('<凭证>', token));
      const how = await page.textContent('.call-how');
      assert.match(how, /X-Node-Token: 凭证/);
      assert.match(how, /\?token=凭证/);
      page.named = await page.locator('.call-how code').allTextContents();
      await page.locator('#cred-card').screenshot({ path: `${repoRoot}/tests/browser/screenshots/fit-call-example-${size}.png` });
      await checkLayout(page, `call example ${size}`);
      if (size === 'desktop') {
        // every reply header the card names comes with a real metered call
        const headers = page.named.filter((t) => /^X-(Ranklist|Node-User)/.test(t));
        assert.equal(headers.length, 6);
        const power = await startSim({ powerPort: POWER_PORT });
        try {
          const r = await stack.node.fetch('/searchherobyadcode?hero_id=105&adcode=440300', { headers: { Authorization: 'Bearer ' + token } });
          assert.equal(r.status, 200);
          for (const h of headers) assert.ok(r.headers.has(h), `reply lacks ${h}`);
        } finally {
          await power.close();
        }
      }
      await page.context().close();
    }
  });
});

async function cookieOf(user) {
  const r = await stack.node.fetch('/api/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: stack.node.base },
    body: JSON.stringify({ username: user, password: 'Passw0rd!' }),
  });
  assert.equal(r.status, 200);
  return r.headers.get('set-cookie').split(';')[0];
}

describe('the top bar', () => {
  test('上次登录 is the sign-in before this one, none on the first; the line wraps on a phone', async () => {
    await stack.addUser('twice');
    const first = await managePage('twice', 'phone');
    assert.doesNotMatch(await first.textContent('#node-meta'), /登录/, 'a first sign-in has no previous one');
    const firstAt = Number(db("SELECT last_login_at FROM node_users WHERE username = 'twice';")[0]);
    await first.context().close();
    const want = await (await openAt(browser, stack, 'phone')).evaluate((t) => {
      const d = new Date(t * 1000);
      const p = (n) => String(n).padStart(2, '0');
      return `上次登录 ${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
    }, firstAt);
    for (const size of SIZES) {
      const page = await managePage('twice', size);
      assert.equal(await page.textContent('#node-meta .meta-when'), want);
      // nothing of the line is cut off
      const cut = await page.evaluate(() => [...document.querySelectorAll('#node-meta > span')]
        .filter((s) => s.scrollWidth > s.clientWidth + 1 || s.getBoundingClientRect().right > document.querySelector('#node-meta').getBoundingClientRect().right + 1)
        .map((s) => `${s.textContent} ${s.scrollWidth}/${s.clientWidth} ${s.getBoundingClientRect().right}/${document.querySelector('#node-meta').getBoundingClientRect().right}`));
      await shotView(page, 'fit-topbar', size);
      assert.deepEqual(cut, [], `${size}: cut in the top bar`);
      await shotView(page, 'fit-topbar', size);
      await page.context().close();
    }
  });
});

describe('a visitor and a mistyped device number', () => {
  test('a wrong lookuser address does not replace the remembered account; the failure speaks to a visitor', async () => {
    stack.sim.seedAccount({ xcx_openid: 'web_fit_mine', login_type: 'qq' });
    for (const size of SIZES) {
      const page = await detailPage('?xcx=typo', size, { storage: { vorn_last_xcx: 'web_fit_mine' } });
      await page.locator('#boot-fail:not(.hidden)').waitFor();
      assert.equal(await page.textContent('#boot-fail'), '该账号未绑定登录信息，请重新登录该账号');
      assert.equal(await page.isVisible('#boot-back'), false, 'no way to a page a visitor cannot use');
      assert.equal(await page.isVisible('#boot-single'), true);
      assert.equal(await page.evaluate(() => localStorage.getItem('vorn_last_xcx')), 'web_fit_mine');
      await shot(page, 'fit-visitor-typo', size);
      for (const rel of ['/single_login', '/']) {
        await page.goto(stack.node.url(rel));
        await page.waitForURL(/lookuser\?xcx=web_fit_mine$/);
        await page.locator('#main-view:not(.hidden)').waitFor();
      }
      await page.context().close();
    }
    // a node user is sent to the management page
    const page = await openAt(browser, stack, 'phone');
    await signInAs(page, stack, 'user1');
    await page.goto(stack.node.url('/lookuser?xcx=typo'));
    await page.locator('#boot-fail:not(.hidden)').waitFor();
    assert.equal(await page.textContent('#boot-fail'), '该账号未绑定登录信息，请到账号管理页重新添加');
    await page.locator('#boot-back:not(.hidden)').waitFor();
    await page.context().close();
  });
});

describe('the demo', () => {
  test('demo accounts show logged in; an expiry in the simulator still shows the expired state', async () => {
    const demo = await startAccountStack();
    try {
      const r = await runBin(['demo-usage', '-db', demo.node.dbPath]);
      assert.equal(r.code, 0, r.stderr);
      // not spawnSync: the simulator answering the script runs in this process
      await promisify(execFile)('bash', ['scripts/demo-seed-sim', demo.node.dbPath, demo.sim.centerUrl], { cwd: repoRoot });
      for (const size of SIZES) {
        const page = await openAt(browser, demo, size);
        await signInAs(page, demo, 'admin1');
        await page.goto(demo.node.url('/batch_login'));
        await page.waitForFunction(() => {
          const lines = [...document.querySelectorAll('.account-card .status-line')];
          return lines.length === 3 && lines.every((l) => !/加载中/.test(l.textContent));
        });
        const status = await page.locator('.account-card .status-line').allTextContents();
        assert.ok(status.every((s) => /正常$/.test(s)), status.join(' | '));
        await shotView(page, 'fit-demo-cards', size);
        await page.goto(demo.node.url('/lookuser?xcx=demo-usage-1'));
        await page.locator('#main-view:not(.hidden)').waitFor();
        await page.context().close();
      }
      demo.sim.expire({ xcx_openid: 'demo-usage-2' });
      const page = await openAt(browser, demo, 'phone');
      await signInAs(page, demo, 'admin1');
      await page.goto(demo.node.url('/batch_login'));
      await page.locator('.account-card[data-xcx="demo-usage-2"] .status-line', { hasText: '登录已过期，请删除后重新添加' }).waitFor();
      await page.context().close();
    } finally {
      await demo.stop();
    }
  });
});
