// The 用量 card and the account cards' sparklines in Chromium, against the
// real node with a usage history seeded through the real schema.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { repoRoot } from '../e2e/lib/harness.mjs';
import {
  checkA11y, checkLayout, launchBrowser, openAt, seedAccounts, shot, signInAs, sql, startAccountStack,
} from './lib/account_pages.mjs';

let stack;
let browser;
const now = () => Math.floor(Date.now() / 1000);
const hourOf = (t) => {
  const d = new Date(t * 1000);
  return t - d.getMinutes() * 60 - d.getSeconds();
};

before(async () => {
  stack = await startAccountStack();
  browser = await launchBrowser();
  const user1 = stack.userId('user1');
  const admin1 = stack.userId('admin1');
  seedAccounts(stack, user1, [
    { xcx_openid: 'web_use_a', nickname: '主力号' },
    { xcx_openid: 'web_use_b', nickname: '备用号' },
  ]);
  seedAccounts(stack, admin1, [{ xcx_openid: 'web_use_admin', nickname: '管理号' }]);
  const h = hourOf(now());
  const rows = [];
  // A day of traffic on the first account, a little on the second, some
  // failures and refusals; the admin's account busy a week ago.
  for (let i = 0; i < 24; i++) rows.push(`(${user1}, 'web_use_a', ${h - i * 3600}, ${10 + (i % 5) * 4}, ${i % 7 === 0 ? 2 : 0}, 0, 0)`);
  rows.push(`(${user1}, 'web_use_b', ${h - 3600}, 6, 1, 0, 1)`);
  rows.push(`(${user1}, '', ${h - 2 * 3600}, 0, 0, 5, 0)`);
  rows.push(`(${admin1}, 'web_use_admin', ${h - 100 * 3600}, 40, 0, 0, 0)`);
  sql(stack.node.dbPath, `INSERT INTO usage_hourly (owner_id, xcx, hour, ok, failed, exhausted, switched) VALUES ${rows.join(', ')};`);
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

async function usagePage(user, size) {
  const page = await openAt(browser, stack, size);
  page.consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') page.consoleErrors.push(m.text()); });
  await signInAs(page, stack, user);
  await page.goto(stack.node.url('/batch_login'));
  await page.locator('#usage-card[aria-busy="false"]').waitFor();
  return page;
}

const bars = (page) => page.getAttribute('#usage-chart', 'data-bars');

async function pickRange(page, label, hours) {
  await page.click(`#usage-range [data-hours="${hours}"]`);
  await page.locator(`#usage-range [data-hours="${hours}"][aria-pressed="true"]`).waitFor();
  await page.locator(`#usage-chart[data-bars="${hours}"]`).waitFor();
  assert.match(await page.textContent('#usage-summary'), new RegExp(`^过去 ${label}`));
}

describe('usage card', () => {
  test('the vendored uPlot is the pinned package', () => {
    const pinned = JSON.parse(readFileSync(path.join(repoRoot, 'package.json'), 'utf8')).devDependencies.uplot;
    assert.match(pinned, /^\d+\.\d+\.\d+$/);
    for (const [vendored, dist] of [['uPlot.iife.min.js', 'dist/uPlot.iife.min.js'], ['uPlot.min.css', 'dist/uPlot.min.css'], ['LICENSE', 'LICENSE']]) {
      const a = readFileSync(path.join(repoRoot, 'webapp/vendor/uplot', vendored));
      const b = readFileSync(path.join(repoRoot, 'node_modules/uplot', dist));
      assert.ok(a.equals(b), `${vendored} differs from uplot@${pinned}`);
    }
    assert.match(readFileSync(path.join(repoRoot, 'webapp/vendor/uplot/uPlot.iife.min.js'), 'utf8'), new RegExp(`\\(v${pinned.replace(/\./g, '\\.')}\\)`));
  });

  for (const size of ['phone', 'desktop']) {
    test(`stacked bars for each range, text alternative, busiest accounts, sparklines (${size})`, async () => {
      const page = await usagePage('user1', size);
      assert.equal(await bars(page), '24');
      const summary = await page.textContent('#usage-summary');
      assert.match(summary, /^过去 24 小时共 [\d,]+ 次接口调用：成功 [\d,]+ 次，上游失败 \d+ 次，因全部账号额度用满被拒 5 次；因 Token 过期切换账号 1 次。最忙的账号是「主力号」，占 \d+(\.\d)?%。最忙的一小时是 \d\d-\d\d \d\d:00，\d+ 次。$/);
      assert.equal(await page.getAttribute('#usage-chart', 'role'), 'img');
      assert.equal(await page.getAttribute('#usage-chart', 'aria-labelledby'), 'usage-summary');
      assert.ok(await page.isHidden('#usage-empty'));
      const chart = await page.locator('#usage-chart canvas').boundingBox();
      const card = await page.locator('#usage-card').boundingBox();
      assert.ok(chart.width > 0.8 * (card.width - 34) && chart.x + chart.width <= card.x + card.width, JSON.stringify({ chart, card }));
      assert.deepEqual(await page.locator('#usage-top .usage-name').allTextContents(), ['主力号', '备用号']);
      assert.match(await page.getAttribute('#usage-csv', 'href'), /\/api\/node\/usage\?hours=24&format=csv$/);
      assert.ok(await page.isHidden('#usage-users-box'));
      // The account cards' sparklines: 24 hours of calls, or none, drawn as
      // each card comes into view.
      await page.locator('.account-card[data-xcx="web_use_b"]').scrollIntoViewIfNeeded();
      await page.locator('.account-card[data-xcx="web_use_a"] .spark canvas').waitFor();
      assert.match(await page.textContent('.account-card[data-xcx="web_use_a"] .spark-total'), /^\d{3} 次$/);
      assert.equal(await page.textContent('.account-card[data-xcx="web_use_b"] .spark-total'), '7 次');
      await shot(page, 'usage-24h', size);
      await checkA11y(page, `usage 24h ${size}`);
      await checkLayout(page, `usage 24h ${size}`);

      await pickRange(page, '7 天', 168);
      await pickRange(page, '30 天', 720);
      assert.match(await page.getAttribute('#usage-csv', 'href'), /hours=720&format=csv$/);
      await page.locator('#usage-card').screenshot({ path: path.join(repoRoot, `tests/browser/screenshots/usage-30d-card-${size}.png`) });
      await checkA11y(page, `usage 30d ${size}`);
      assert.deepEqual(page.errors, []);
      assert.deepEqual(page.consoleErrors, []);
      await page.context().close();
    });
  }

  test('an administrator sees the whole node and the split by node user', async () => {
    const page = await usagePage('admin1', 'desktop');
    // The admin's own day is empty: the empty state, no chart.
    assert.ok(await page.isVisible('#usage-empty'));
    assert.ok(await page.isHidden('#usage-chart'));
    assert.equal(await page.textContent('#usage-summary'), '过去 24 小时还没有接口调用记录。');
    await page.locator('.account-card[data-xcx="web_use_admin"]').scrollIntoViewIfNeeded();
    await page.locator('.account-card[data-xcx="web_use_admin"] .spark-total', { hasText: '无调用' }).waitFor();
    await shot(page, 'usage-empty', 'desktop');
    await checkA11y(page, 'usage empty');

    await page.click('#scope-switch [data-scope="all"]');
    await page.locator('#usage-users-box:not(.hidden)').waitFor();
    assert.match(await page.textContent('#usage-summary'), /^过去 24 小时全节点共/);
    assert.deepEqual(await page.locator('#usage-users .usage-name').allTextContents(), ['user1']);
    await pickRange(page, '7 天', 168);
    assert.deepEqual(await page.locator('#usage-users .usage-name').allTextContents(), ['user1', 'admin1']);
    assert.deepEqual(await page.locator('#usage-top .usage-name').allTextContents(), ['主力号（user1）', '管理号（admin1）', '备用号（user1）']);
    assert.match(await page.getAttribute('#usage-csv', 'href'), /hours=168&scope=all&format=csv$/);
    const csv = await page.evaluate((href) => fetch(href).then((r) => r.text()), await page.getAttribute('#usage-csv', 'href'));
    assert.ok(csv.startsWith('time,unix,user,xcx,ok,failed,exhausted,switched\r\n'));  // text() drops the byte-order mark
    await shot(page, 'usage-all', 'desktop');
    await checkA11y(page, 'usage all');
    assert.deepEqual(page.errors, []);
    assert.deepEqual(page.consoleErrors, []);
    await page.context().close();
  });

  test('an empty history at phone width', async () => {
    await stack.addUser('fresh1');
    const page = await usagePage('fresh1', 'phone');
    assert.ok(await page.isVisible('#usage-empty'));
    assert.equal(await page.getAttribute('#usage-chart', 'data-bars'), null);
    assert.ok(await page.isHidden('#usage-top-box'));
    await shot(page, 'usage-empty', 'phone');
    await checkA11y(page, 'usage empty phone');
    await checkLayout(page, 'usage empty phone');
    assert.deepEqual(page.consoleErrors, []);
    await page.context().close();
  });
});
