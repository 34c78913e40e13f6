// Helpers of the account management and account detail page suites: the real
// node and simulator, Debian's Chromium through playwright-core, axe-core,
// layout checks and screenshots.
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import { repoRoot, runBin, startNode, startSim, sql } from '../../e2e/lib/harness.mjs';

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const shotDir = path.join(repoRoot, 'tests/browser/screenshots');

export const SIZES = { phone: { width: 390, height: 844 }, desktop: { width: 1280, height: 800 } };
export const SERVICE_KEY = 'pages-test-key';
export const PASSWORD = 'Secret-pass-1';

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A page at one of the two sizes; nothing leaves loopback (outside images
// such as hero portraits fail and are hidden, as they would be offline).
export async function openPage(browser, size = 'phone', { storage = {} } = {}) {
  const context = await browser.newContext({ viewport: SIZES[size], locale: 'zh-CN', timezoneId: 'Asia/Shanghai' });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
  if (Object.keys(storage).length) {
    await context.addInitScript((kv) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

// The real node beside the simulator, with one administrator and one user.
export async function startStack({ nodeArgs = [], simOpts = {} } = {}) {
  const sim = await startSim({ serviceKey: SERVICE_KEY, loginPolls: { waiting: 1, scanned: 1 }, ...simOpts });
  const node = await startNode({ centerBase: sim.centerUrl, args: ['-service-key', SERVICE_KEY, ...nodeArgs] });
  for (const [name, role] of [['admin1', 'admin'], ['user1', 'user']]) {
    const r = await runBin(['adduser', '-db', node.dbPath, name, PASSWORD, '-role', role]);
    if (r.code !== 0) throw new Error(`adduser ${name} failed: ${r.stderr}`);
  }
  return {
    sim,
    node,
    userId: (name) => Number(sql(node.dbPath, `SELECT id FROM node_users WHERE username = '${name}';`)[0]),
    async stop() {
      await node.stop();
      await sim.close();
    },
  };
}

// Signs a node user in through the sign-in endpoint; the cookie lands in the
// page's browser context.
export async function signIn(page, node, username, password = PASSWORD) {
  const r = await page.request.post(node.url('/api/auth/login'), {
    data: { username, password },
    headers: { Origin: node.base },
  });
  if (!r.ok()) throw new Error(`sign-in of ${username} failed: ${r.status()} ${await r.text()}`);
}

const q = (v) => `'${String(v).replace(/'/g, "''")}'`;

// Stores companion accounts on the node (as a login would have) and, unless
// centerToo is false, the same accounts on the simulated center server.
export function seedAccounts(stack, owner, list, { centerToo = true } = {}) {
  const now = Math.floor(Date.now() / 1000);
  const rows = list.map((a) => {
    let accessToken = a.access_token ?? '';
    if (centerToo && a.center !== false) {
      const u = stack.sim.seedAccount({ login_type: 'qq', ...a, nickname: a.center_nickname ?? a.nickname });
      accessToken = a.access_token ?? u.access_token;
    }
    return `(${q(a.xcx_openid)}, ${q(a.openid ?? 'OID' + a.xcx_openid)}, ${owner}, ${q(a.userid ?? '')}, ${q(a.nickname ?? '')},
      ${q(a.login_type ?? 'qq')}, 'tk', ${q(accessToken)}, ${q(a.remark ?? '')}, ${a.enabled === false ? 0 : 1},
      ${now}, ${now}, ${a.invalid_at ?? 0}, ${q(a.invalid_reason ?? '')})`;
  });
  for (let i = 0; i < rows.length; i += 100) {
    sql(stack.node.dbPath, `INSERT INTO accounts (xcx_openid, openid, owner_user_id, userid, nickname, login_type, token,
      access_token, remark, enabled, created_at, updated_at, token_invalid_at, token_invalid_reason) VALUES
      ${rows.slice(i, i + 100).join(',\n')};`);
  }
}

// Serious and critical axe findings, as readable lines.
export async function axeFindings(page) {
  await page.evaluate(axeSource);
  const res = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return res.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).slice(0, 5).join(', ')}`);
}

// Layout faults that a screenshot can hide: horizontal overflow and visible
// controls lower than 40 px.
export async function layoutFaults(page) {
  return page.evaluate(() => {
    const out = [];
    const overflow = document.documentElement.scrollWidth - window.innerWidth;
    if (overflow > 0) out.push(`horizontal overflow of ${overflow}px`);
    const controls = document.querySelectorAll('button, a.btn, input:not([type=checkbox]):not([type=hidden]), .switch, select, textarea');
    for (const el of controls) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      if (r.height < 40) out.push(`${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''} "${(el.textContent || el.placeholder || '').trim().slice(0, 12)}" is ${Math.round(r.height)}px high`);
    }
    return out;
  });
}

export async function shot(page, name) {
  mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, name + '.png'), fullPage: true });
}

export async function toastText(page, text, timeout = 8000) {
  await page.locator('#toast.show', { hasText: text }).waitFor({ timeout });
}

export { sql };
