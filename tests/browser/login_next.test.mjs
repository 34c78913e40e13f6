// The sign-in page behind nginx under /vorn/ sends the browser on only to a
// page of the node: return targets that a browser would resolve to another
// site, or out of the sub-path, end at the management page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startNginx } from '../e2e/lib/nginx.mjs';
import { PW, launchBrowser, openPage, startStack } from './lib/harness.mjs';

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

const AWAY = ['http:\\\\127.0.0.2:18080/x', 'http:127.0.0.2:18080/x', 'https:evil', '//127.0.0.2:18080/x',
  '/batch_login', 'javascript:alert(1)'];

test('after sign-in, a foreign return target ends at batch_login; a page of the node is kept', async () => {
  const front = `${nginx.base}/vorn/`;
  for (const next of [...AWAY, 'lookuser?xcx=web_1']) {
    const { context, page } = await openPage(browser, { url: (p) => front + p }, 'phone', undefined);
    await page.goto(`${front}login?next=${encodeURIComponent(next)}`);
    await page.fill('#username', 'alice');
    await page.fill('#password', PW);
    await page.click('#submit');
    const want = AWAY.includes(next) ? `${front}batch_login` : `${front}${next}`;
    await page.waitForURL(want, { timeout: 10000 }).catch((e) => { throw new Error(`${next}: at ${page.url()}: ${e.message}`); });
    await context.close();
  }
});
