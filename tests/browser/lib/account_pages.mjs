// What the account management and account detail suites add to the shared
// browser harness: a stack with one administrator and one user, pages with
// seeded browser storage, sign-in before the first page load, and companion
// accounts stored on the node and on the simulated center server.
import assert from 'node:assert/strict';
import { runBin } from '../../e2e/lib/harness.mjs';
import path from 'node:path';
import { mkdirSync } from 'node:fs';
import { PW, checkA11y, checkLayout, launchBrowser, openPage, screenshotDir, shot, sql, startStack } from './harness.mjs';

export { PW, checkA11y, checkLayout, launchBrowser, shot, sql };

export async function startAccountStack(opts = {}) {
  const stack = await startStack({ users: [['admin1', PW, 'admin'], ['user1', PW, 'user']], ...opts });
  stack.userId = (name) => Number(sql(stack.node.dbPath, `SELECT id FROM node_users WHERE username = '${name}';`)[0]);
  stack.addUser = async (name, role = 'user') => {
    const r = await runBin(['adduser', '-db', stack.node.dbPath, name, PW, '-role', role]);
    assert.equal(r.code, 0, r.stderr);
    return stack.userId(name);
  };
  return stack;
}

// A fresh page (own cookies and storage) at one of the two sizes, not yet
// navigated. storage: local-storage values present before the first load
// only, as an earlier visit would have left them.
export async function openAt(browser, stack, size, { storage } = {}) {
  const init = storage
    ? `(${(kv) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v);
    }})(${JSON.stringify(storage)});`
    : undefined;
  const { page, errors, requests } = await openPage(browser, stack, size, undefined, { init });
  page.errors = errors;
  page.requests = requests;
  return page;
}

// Signs in through the sign-in endpoint; the cookie lands in the page's
// context, so the first navigation is already signed in.
export async function signInAs(page, stack, username, password = PW) {
  const r = await page.request.post(stack.url('api/auth/login'), {
    data: { username, password },
    headers: { Origin: stack.node.base },
  });
  assert.equal(r.status(), 200, `sign-in of ${username}: ${await r.text()}`);
}

const q = (v) => `'${String(v).replace(/'/g, "''")}'`;

// Stores companion accounts on the node as a login would have left them and,
// unless centerToo is false, the same accounts on the simulated center
// server (the node keeps the center's access token).
export function seedAccounts(stack, owner, list, { centerToo = true } = {}) {
  const now = Math.floor(Date.now() / 1000);
  const rows = list.map((a) => {
    let accessToken = '';
    if (centerToo) accessToken = stack.sim.seedAccount({ login_type: 'qq', ...a }).access_token;
    return `(${q(a.xcx_openid)}, ${q('OID_' + a.xcx_openid)}, ${owner}, ${q(a.nickname ?? '')}, ${q(a.login_type ?? 'qq')},
      'tk', ${q(accessToken)}, ${q(a.remark ?? '')}, ${a.enabled === false ? 0 : 1}, ${now}, ${now},
      ${a.invalid_at ?? 0}, ${q(a.invalid_reason ?? '')})`;
  });
  for (let i = 0; i < rows.length; i += 100) {
    sql(stack.node.dbPath, `INSERT INTO accounts (xcx_openid, openid, owner_user_id, nickname, login_type, token,
      access_token, remark, enabled, created_at, updated_at, token_invalid_at, token_invalid_reason) VALUES
      ${rows.slice(i, i + 100).join(',\n')};`);
  }
}

// Waits for a toast holding text (of the given kind when named).
export async function toastShows(page, text, { kind, timeout = 8000 } = {}) {
  const sel = kind ? `#toast.show[data-kind="${kind}"]` : '#toast.show';
  await page.locator(sel, { hasText: text }).waitFor({ timeout });
}

// Waits until every finite animation (a dialog sliding in, a toast fading)
// has ended, so contrast is measured on the final colours.
export async function settled(page) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity));
}

// A screenshot of the visible part only, for pages too long to capture whole.
export async function shotView(page, name, size) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}-${size}.png`) });
}
