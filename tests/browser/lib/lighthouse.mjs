// Lighthouse over the five page states, shared by the browser suite
// (accessibility, best practices, SEO) and bench/lighthouse.mjs
// (performance too). Lighthouse drives the same Debian chromium, launched by
// the harness with its flags, through a DevTools port, at the phone size.
import assert from 'node:assert/strict';
import lighthouse from 'lighthouse';
import { freePort } from '../../e2e/lib/harness.mjs';
import { SIZES, launchBrowser } from './harness.mjs';
import { PW, seedAccounts, startAccountStack } from './account_pages.mjs';

export const XCX = 'web_lighthouse_1';

// A node with an administrator who owns one companion account (known to the
// simulated center server too), and that administrator's session cookie.
export async function startAuditStack() {
  const stack = await startAccountStack();
  seedAccounts(stack, stack.userId('admin1'), [{ xcx_openid: XCX, nickname: '灯塔', remark: '主号' }]);
  const r = await stack.node.fetch('/api/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: stack.node.base },
    body: JSON.stringify({ username: 'admin1', password: PW }),
  });
  assert.equal(r.status, 200, await r.text());
  stack.cookie = r.headers.get('set-cookie').split(';')[0];
  return stack;
}

// name, path, signed in
export const PAGES = [
  ['login', 'login', false],
  ['single_login', 'single_login', false],
  ['batch_login', 'batch_login', true],
  ['lookuser (signed in)', 'lookuser?xcx=' + XCX, true],
  ['lookuser (visitor)', 'lookuser?xcx=' + XCX, false],
];

export async function launchAuditBrowser() {
  const port = await freePort();
  const browser = await launchBrowser({ extraArgs: [`--remote-debugging-port=${port}`] });
  browser.debuggingPort = port;
  return browser;
}

// One Lighthouse run of one page: scores (0..100 by category id) and the
// audits that cost points in those categories.
export async function audit(browser, stack, [, rel, signedIn], categories) {
  const phone = SIZES.phone;
  const { lhr } = await lighthouse(stack.url(rel), {
    port: browser.debuggingPort,
    logLevel: 'error',
    output: 'json',
    onlyCategories: categories,
    formFactor: 'mobile',
    screenEmulation: { mobile: true, disabled: false, ...phone.viewport, deviceScaleFactor: phone.deviceScaleFactor },
    extraHeaders: signedIn ? { Cookie: stack.cookie } : undefined,
  });
  const scores = {};
  const lost = [];
  for (const id of categories) {
    const cat = lhr.categories[id];
    scores[id] = Math.round(cat.score * 100);
    for (const ref of cat.auditRefs) {
      const a = lhr.audits[ref.id];
      if (ref.weight > 0 && a.score !== null && a.score < 1) lost.push(`${id}/${ref.id}: ${a.title}${a.displayValue ? ' (' + a.displayValue + ')' : ''}`);
    }
  }
  return { scores, lost, finalUrl: lhr.finalDisplayedUrl, lhr };
}
