// Shared harness of the browser suites (tests/browser/*.test.mjs); every page
// suite imports it, later ones too:
//   const stack = await startStack({ users: [['alice', PW, 'admin']] });
//   const browser = await launchBrowser();
//   const { page } = await openPage(browser, stack, 'phone', 'single_login');
//   await shot(page, 'single-login-qr', 'phone');   // tests/browser/screenshots/
//   await checkA11y(page, 'single-login');         // axe-core: no serious/critical
//   await signIn(page, 'alice', PW);               // page session through the real endpoint
// The stack is the real binary on a free loopback port with a temporary
// database, and the upstream simulator in-process as the center server.
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import assert from 'node:assert/strict';
import { startNode, startSim, runBin, tempDir, repoRoot } from '../../e2e/lib/harness.mjs';

export { waitFor, sql } from '../../e2e/lib/harness.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export const CHROMIUM = process.env.VORN_CHROMIUM || '/usr/bin/chromium';
export const screenshotDir = path.join(repoRoot, 'tests/browser/screenshots');
export const SIZES = {
  phone: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 },
  desktop: { viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 },
};
export const PW = 'Passw0rd!';

// Starts the simulator and the node. users: [name, password, role?] rows
// added through the command line before the node starts. sim: start options
// of the simulator (loginPolls, phoneCode, ...). args: extra node options.
export async function startStack({ users = [], sim: simOpts = {}, args = [] } = {}) {
  const sim = await startSim({ serviceKey: '', loginPolls: { waiting: 1, scanned: 1 }, ...simOpts });
  const dir = tempDir('vorn-browser-');
  const db = path.join(dir, 'vorn.db');
  for (const [name, pw, role] of users) {
    const r = await runBin(['adduser', '-db', db, name, pw, ...(role ? ['-role', role] : [])], { cwd: dir });
    assert.equal(r.code, 0, r.stderr);
  }
  let node;
  try {
    node = await startNode({ dir, centerBase: sim.centerUrl, args });
  } catch (e) {
    await sim.close();
    throw e;
  }
  return {
    sim,
    node,
    dir,
    db,
    url: (p = '') => node.url('/' + p.replace(/^\//, '')),
    async stop() {
      await node.stop();
      await sim.close();
      const { rmSync } = await import('node:fs');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Debian's chromium, headless; never a downloaded browser. Playwright gives
// each launch a fresh temporary profile (its own --user-data-dir).
export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Content-security-policy violations seen by the pages of each browser.
const violationsOf = new WeakMap();

// Closing the browser fails when any page of it broke the pages' content
// security policy, so a suite fails even where no test looks at errors.
// extraArgs: flags beyond the harness's own (a DevTools port for Lighthouse).
export async function launchBrowser({ extraArgs = [] } = {}) {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_FLAGS, ...extraArgs] });
  const seen = [];
  violationsOf.set(browser, seen);
  const close = browser.close.bind(browser);
  browser.close = async (...a) => {
    await close(...a);
    assert.deepEqual(seen, [], 'content security policy violations');
  };
  return browser;
}

// Reports every securitypolicyviolation event of a document to the test.
function reportViolations() {
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__vornPolicyViolation(`${e.effectiveDirective} blocked ${e.blockedURI || 'inline'} on ${e.documentURI}` +
      (e.sourceFile ? ` (${e.sourceFile}:${e.lineNumber})` : ''));
  });
}

// A fresh context (own cookies and storage) at one of SIZES, with the page
// opened at rel (relative to the node's root). Collects page errors, policy
// violations and requests so tests can assert on them.
export async function openPage(browser, stack, size, rel, { init } = {}) {
  const context = await browser.newContext({ ...SIZES[size], locale: 'zh-CN', timezoneId: 'Asia/Shanghai' });
  const errors = [];
  const seen = violationsOf.get(browser) || [];
  await context.exposeBinding('__vornPolicyViolation', (_, text) => {
    seen.push(text);
    errors.push('policy violation: ' + text);
  });
  await context.addInitScript(reportViolations);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const requests = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => requests.push({ method: r.method(), url: r.url() }));
  // Anything outside loopback would be a page fetching from outside.
  await context.route(/^(?!https?:\/\/127\.0\.0\.1[:/]|data:|about:)/, (route) => {
    errors.push('outside request: ' + route.request().url());
    return route.abort();
  });
  if (rel !== undefined) await page.goto(stack.url(rel));
  return { context, page, errors, requests };
}

export async function shot(page, name, size) {
  mkdirSync(screenshotDir, { recursive: true });
  // let a shake or fade end, so the picture shows where things come to rest
  await page.evaluate(() =>
    Promise.all(
      document.getAnimations()
        .filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  );
  await page.screenshot({ path: path.join(screenshotDir, `${name}-${size}.png`), fullPage: true });
}

// axe-core in the page; fails on serious or critical findings.
export async function checkA11y(page, what) {
  // evaluated, not added as an inline script, which the pages' policy refuses
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const r = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const bad = r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(
    bad.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`),
    [],
    `${what}: accessibility findings`,
  );
}

// Nothing may stick out sideways, and every visible button, input or
// stand-alone link is a touch target of at least 40 px height.
export async function checkLayout(page, what) {
  const r = await page.evaluate(() => {
    const wide = document.documentElement.scrollWidth > window.innerWidth + 1;
    const small = [];
    for (const el of document.querySelectorAll('button, a, input, .tab')) {
      const b = el.getBoundingClientRect();
      const cs = getComputedStyle(el);
      // links inside a sentence are exempt, as with WCAG's target size
      if (b.width === 0 || b.height === 0 || cs.visibility === 'hidden' || cs.display === 'inline') continue;
      if (b.height < 40) small.push(`${el.tagName.toLowerCase()} "${(el.textContent || el.placeholder || '').trim()}" ${Math.round(b.height)}px`);
    }
    return { wide, small };
  });
  assert.equal(r.wide, false, `${what}: page scrolls sideways`);
  assert.deepEqual(r.small, [], `${what}: touch targets under 40 px`);
}

// Signs in through the real sign-in endpoint from inside the page, so the
// session cookie lands in the page's context.
export async function signIn(page, username, password) {
  const status = await page.evaluate(async ([u, p]) => {
    const r = await fetch('api/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: u, password: p }),
    });
    return r.status;
  }, [username, password]);
  assert.equal(status, 200, 'sign-in');
}

// Text of the toast once it shows.
export async function toastText(page) {
  await page.waitForSelector('#toast.show');
  return page.textContent('#toast');
}
