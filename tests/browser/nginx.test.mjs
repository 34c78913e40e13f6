// The pages in Chromium through Debian's nginx under /vorn/, configured from
// the example the package ships: sign in, the management page, adding an
// account through the widget, its detail page. Every navigation and request
// stays under the prefix, and the session cookie is scoped to it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startNginx } from '../e2e/lib/nginx.mjs';
import { PW, launchBrowser, openPage, shot, startStack } from './lib/harness.mjs';

let stack;
let nginx;
let browser;

before(async () => {
  stack = await startStack({ users: [['alice', PW, 'admin']], args: ['-cookie-path', '/vorn'] });
  nginx = await startNginx(stack.node.port);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await nginx?.stop();
  await stack?.stop();
});

test('sign in, manage, add an account and open it, all under /vorn/', async () => {
  const front = `${nginx.base}/vorn/`;
  // The pages as nginx serves them: the stack's own url() would bypass it.
  const { context, page, errors, requests } = await openPage(browser, { url: (p) => front + p }, 'desktop', undefined);
  const navigations = [];
  page.on('framenavigated', (f) => { if (f === page.mainFrame()) navigations.push(f.url()); });

  // The management page sends a signed-out caller to sign in, and back.
  await page.goto(front + 'batch_login');
  await page.waitForURL(`${front}login?next=batch_login`);
  await page.fill('#username', 'alice');
  await page.fill('#password', PW);
  await page.click('#submit');
  await page.waitForURL(`${front}batch_login`);
  await page.locator('#account-list .empty', { hasText: '你名下还没有账号' }).waitFor();

  const cookies = await context.cookies(front);
  const sid = cookies.find((c) => c.name === 'vorn_sid');
  assert.ok(sid, `a session cookie: ${JSON.stringify(cookies)}`);
  assert.equal(sid.path, '/vorn');
  assert.equal(sid.httpOnly, true);
  assert.equal((await context.cookies(nginx.base + '/')).length, 0, 'nothing outside the prefix');

  // The widget's QR login against the simulated center server.
  await page.click('#add-account');
  await page.click('#add-mount [data-get="qq"]');
  await page.locator('#add-mount [data-qr="qq"] img').waitFor();
  await page.locator('#toast.show', { hasText: '账号已添加' }).waitFor({ timeout: 20000 });
  const card = page.locator('.account-card').first();
  await card.waitFor();
  const xcx = await card.getAttribute('data-xcx');
  await shot(page, 'nginx-manage', 'desktop');

  await card.locator('[data-act="detail"]').click();
  await page.waitForURL(`${front}lookuser?xcx=${xcx}`);
  await page.locator('#main-view:not(.hidden)').waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#boot-fail:not(.hidden)').count(), 0);
  // a signed-in node user gets the way back, under the prefix
  await page.locator('#back-list:not(.hidden)').waitFor();
  await page.click('#back-list');
  await page.waitForURL(`${front}batch_login`);
  await page.goBack();
  await page.locator('#main-view:not(.hidden)').waitFor({ timeout: 15000 });
  await shot(page, 'nginx-detail', 'desktop');

  // the protections pass through nginx, and the icon is found under the prefix
  const reply = await page.request.get(front + 'lookuser');
  assert.match(reply.headers()['content-security-policy'], /frame-ancestors 'none'/);
  assert.equal(reply.headers()['x-content-type-options'], 'nosniff');
  const icon = await page.request.get(front + 'favicon.ico');
  assert.deepEqual([icon.status(), icon.headers()['content-type']], [200, 'image/x-icon']);

  const outside = [...navigations, ...requests.map((r) => r.url)]
    .filter((u) => !u.startsWith('data:') && !u.startsWith('blob:') && !u.startsWith(front));
  assert.deepEqual(outside, [], 'every navigation and request stays under /vorn/');
  assert.ok(requests.some((r) => r.url.startsWith(front + 'api/')), 'the pages called the API through the prefix');
  assert.deepEqual(errors, []);
  assert.equal(nginx.errors(), '');
  await context.close();
});
