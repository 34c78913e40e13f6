// The metered search API against the real binary, with the simulator playing
// the power service on the port the test build was configured with.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startNode, startSimOnPowerPort, sql } from './lib/harness.mjs';

const POWER_PORT = Number(process.env.VORN_POWER_PORT || 15599);
const LIMIT = 3;
const ALICE = 'tok-alice-0123456789abcdef';
const BOB = 'tok-bob-0123456789abcdef';
const now = () => Math.floor(Date.now() / 1000);

let sim;
let node;

function seed(dbPath = node.dbPath) {
  const t = now();
  const acc = (id, xcx, owner, enabled, invalidAt) =>
    `(${id}, '${xcx}', '', ${owner}, 'uid-${xcx}', 'nick', 'qq', 'tk', ${enabled}, ${t}, ${t}, ${invalidAt}, '${invalidAt ? 'old mark' : ''}')`;
  sql(dbPath, `
    DELETE FROM ranklist_quota; DELETE FROM accounts; DELETE FROM node_users;
    INSERT INTO node_users (id, username, password_hash, role, enabled, api_token, api_token_at, created_at) VALUES
      (1, 'alice', 'x', 'admin', 1, '${ALICE}', ${t}, ${t}),
      (2, 'bob', 'x', 'user', 1, '${BOB}', ${t}, ${t});
    INSERT INTO accounts (id, xcx_openid, openid, owner_user_id, userid, nickname, login_type, token, enabled,
                          created_at, updated_at, token_invalid_at, token_invalid_reason) VALUES
      ${acc(1, 'xcx-a1', 1, 1, 0)}, ${acc(2, 'xcx-a2', 1, 1, 0)}, ${acc(3, 'xcx-a3-disabled', 1, 0, 0)},
      ${acc(4, 'xcx-a4-marked', 1, 1, t)}, ${acc(5, 'xcx-b1', 2, 1, 0)};`);
}

function setUsed(xcx, used, windowStart = now() - 60) {
  sql(node.dbPath, `INSERT OR REPLACE INTO ranklist_quota (account_id, window_start, used, updated_at)
    SELECT id, ${windowStart}, ${used}, ${now()} FROM accounts WHERE xcx_openid = '${xcx}';`);
}

const usedOf = (xcx, dbPath = node.dbPath) =>
  Number(sql(dbPath, `SELECT COALESCE((SELECT used FROM ranklist_quota q JOIN accounts a ON a.id = q.account_id WHERE a.xcx_openid = '${xcx}'), 0);`)[0]);
// Counts are committed a few milliseconds after the reply.
async function committedUsed(xcx, want) {
  for (let i = 0; i < 200 && usedOf(xcx) !== want; i++) await new Promise((res) => setTimeout(res, 10));
  return usedOf(xcx);
}
const markedOf = (xcx) =>
  sql(node.dbPath, `SELECT token_invalid_at > 0 FROM accounts WHERE xcx_openid = '${xcx}';`)[0] === '1';

async function call(path, { token = ALICE, method = 'GET', headers = {}, body } = {}) {
  const h = { ...headers };
  if (token) h.Authorization = `Bearer ${token}`;
  const r = await node.fetch(path, { method, headers: h, body });
  const text = await r.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* not JSON */ }
  return { status: r.status, headers: r.headers, text, json };
}

const powerRequests = (path = '/searchherobyadcode') => sim.requests({ server: 'power', path });

before(async () => {
  sim = await startSimOnPowerPort({ powerPort: POWER_PORT });
  node = await startNode({ centerBase: sim.centerUrl, args: ['-ranklist-limit', String(LIMIT)] });
});
after(async () => {
  await node?.stop();
  await sim?.close();
});
beforeEach(async () => {
  // The previous test's last counts are committed a few milliseconds after
  // its replies; reseeding before that would hand them to the new rows.
  await new Promise((res) => setTimeout(res, 50));
  sim.reset();
  seed();
});

describe('refusals before any upstream call', () => {
  test('legacy paths point to their new names, no token needed', async () => {
    const cases = [
      ['/getherobyadcode', '榜单接口已更名为 /searchherobyadcode'],
      ['/searchroleinfo', '角色信息接口已更名为 /searchrolenameinfo'],
      ['/api/search/ranklist', '榜单接口已更名为 /searchherobyadcode'],
      ['/api/search/fetch-hero-power-by-role-name', '角色信息接口已更名为 /searchrolenameinfo'],
    ];
    for (const [p, detail] of cases) {
      const r = await call(p, { token: null });
      assert.equal(r.status, 404, p);
      assert.deepEqual(r.json, { detail });
    }
  });

  test('missing and unknown tokens', async () => {
    let r = await call('/searchherobyadcode', { token: null });
    assert.equal(r.status, 401);
    assert.equal(r.json.detail, '缺少接口凭证：请用 Authorization: Bearer <凭证> 调用（凭证可在 /batch_login 的凭证卡片查看）');
    r = await call('/searchherobyadcode', { token: 'abc' });
    assert.equal(r.status, 401);
    assert.equal(r.json.detail, '接口凭证无效或已被重置');
    await node.waitForLog(/\[search\] 接口凭证无效 前缀=abc\*\*\*$/);
    // a disabled user's token is no token
    sql(node.dbPath, "UPDATE node_users SET enabled = 0 WHERE username = 'bob';");
    r = await call('/searchherobyadcode', { token: BOB });
    assert.equal(r.status, 401);
    assert.equal(powerRequests().length, 0);
  });

  test('the token is read from Authorization (Bearer or bare), X-Node-Token and the query', async () => {
    const ways = [
      { headers: { Authorization: `Bearer ${ALICE}` } },
      { headers: { Authorization: ALICE } },
      { headers: { 'X-Node-Token': ALICE } },
      { query: `token=${ALICE}` },
    ];
    for (const w of ways) {
      const r = await call(`/searchherobyadcode?${w.query ?? 'q=1'}`, { token: null, headers: w.headers ?? {} });
      assert.equal(r.status, 200, JSON.stringify(w));
      assert.equal(r.headers.get('x-node-user'), 'alice');
    }
  });
});

describe('metered calls', () => {
  test('accounts are picked at random among the usable ones only', async () => {
    setUsed('xcx-b1', 0);
    const seen = new Set();
    for (let i = 0; i < 24; i++) {
      const r = await call('/searchherobyadcode?adcode=1');
      assert.equal(r.status, 200);
      seen.add(r.headers.get('x-ranklist-account'));
      // The count is committed first: deleting before it lands removes
      // nothing, and counts in memory would pile up on one account.
      await committedUsed(r.headers.get('x-ranklist-account'), 1);
      sql(node.dbPath, 'DELETE FROM ranklist_quota;');
    }
    assert.deepEqual([...seen].sort(), ['xcx-a1', 'xcx-a2']);
    // an exhausted account is no candidate either
    setUsed('xcx-a2', LIMIT);
    for (let i = 0; i < 6; i++) {
      const r = await call('/searchherobyadcode');
      assert.equal(r.headers.get('x-ranklist-account'), 'xcx-a1');
      await committedUsed('xcx-a1', 1);
      sql(node.dbPath, "DELETE FROM ranklist_quota WHERE account_id = 1;");
    }
  });

  test('device number injected into query and JSON object body; callers credentials dropped', async () => {
    let r = await call(`/searchherobyadcode?z=9&xcx_openid=&a=1&token=${ALICE}`, {
      method: 'POST',
      headers: { Cookie: 'vorn_sid=s', 'X-Node-Token': 'other', 'Content-Type': 'application/json', 'X-Keep': 'yes' },
      body: '{"b":2,"a":1.50,"n":12345678901234567890}',
    });
    assert.equal(r.status, 200);
    const xcx = r.headers.get('x-ranklist-account');
    let seen = powerRequests().at(-1);
    assert.equal(seen.rawQuery, `a=1&xcx_openid=${xcx}&z=9`);
    assert.equal(seen.body, `{"a":1.5,"b":2,"n":12345678901234567000,"xcx_openid":"${xcx}"}`);
    for (const h of ['authorization', 'cookie', 'x-node-token']) assert.equal(seen.headers[h], undefined, h);
    assert.equal(seen.headers['x-keep'], 'yes');

    // an array body goes as it came; the device number only in the query
    sim.reset();
    r = await call('/searchrolenameinfo', { method: 'POST', body: '[1, {"xcx_openid":"nope"}]' });
    assert.equal(r.status, 200);
    seen = powerRequests('/searchrolenameinfo').at(-1);
    assert.equal(seen.body, '[1, {"xcx_openid":"nope"}]');
    assert.equal(seen.query.xcx_openid, r.headers.get('x-ranklist-account'));
  });

  test('quota headers, counting on 2xx only', async () => {
    let r = await call('/searchherobyadcode?xcx_openid=xcx-a1');
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('x-ranklist-quota-limit'), String(LIMIT));
    assert.equal(r.headers.get('x-ranklist-quota-used'), '1');
    assert.equal(r.headers.get('x-ranklist-quota-remaining'), String(LIMIT - 1));
    assert.match(r.headers.get('x-ranklist-quota-reset-at'), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
    sim.script({ server: 'power', path: '/searchherobyadcode', status: 404, body: { detail: 'no such hero' } });
    r = await call('/searchherobyadcode?xcx_openid=xcx-a1');
    assert.equal(r.status, 404);
    assert.deepEqual(r.json, { detail: 'no such hero' });
    assert.equal(r.headers.get('x-ranklist-quota-used'), '1');
    assert.equal(await committedUsed('xcx-a1', 1), 1);
  });

  test('429 for one exhausted account and for all, with Retry-After', async () => {
    setUsed('xcx-a1', LIMIT);
    let r = await call('/searchherobyadcode?xcx_openid=xcx-a1');
    assert.equal(r.status, 429);
    assert.match(r.json.detail, new RegExp(`^账号的榜单额度已用满（${LIMIT}/${LIMIT}），将于 \\d\\d:\\d\\d:\\d\\d 恢复，请稍后重试$`));
    const retry = Number(r.headers.get('retry-after'));
    assert.ok(retry > 0 && retry <= 3600, String(retry));
    setUsed('xcx-a2', LIMIT);
    r = await call('/searchherobyadcode');
    assert.equal(r.status, 429);
    assert.match(r.json.detail, new RegExp(`^名下账号的榜单额度均已用满（每账号 ${LIMIT} 次/1 小时），最近一次恢复时间 \\d\\d:\\d\\d:\\d\\d，请稍后重试$`));
    assert.ok(Number(r.headers.get('retry-after')) > 0);
    assert.equal(powerRequests().length, 0);
    // a window that has ended no longer counts
    setUsed('xcx-a1', LIMIT, now() - 3600);
    r = await call('/searchherobyadcode?xcx_openid=xcx-a1');
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('x-ranklist-quota-used'), '1');
  });

  test('an expired token marks the account and the next one is tried', async () => {
    sim.expire({ xcx_openid: ['xcx-a1'] });
    for (let i = 0; i < 30 && !markedOf('xcx-a1'); i++) {
      const r = await call('/searchherobyadcode');
      assert.equal(r.status, 200);
      assert.equal(r.headers.get('x-ranklist-account'), 'xcx-a2');
      sql(node.dbPath, 'DELETE FROM ranklist_quota;');  // keep xcx-a2 under the small limit
    }
    assert.ok(markedOf('xcx-a1'));
    assert.ok(!markedOf('xcx-a2'));
    assert.equal(usedOf('xcx-a1'), 0);
    await node.waitForLog(/\[search\] 已标记账号 xcx=xcx-a1 营地 Token 失效.*user=alice：该用户的营地Token已过期/);
  });

  test('both candidates unusable: the second reply is passed back and both are marked', async () => {
    sim.expire({ xcx_openid: ['xcx-a1', 'xcx-a2'] });
    let r = await call('/searchherobyadcode');
    assert.equal(r.status, 503);
    assert.equal(r.json.detail, '该用户的营地Token已过期');
    assert.ok(markedOf('xcx-a1') && markedOf('xcx-a2'));
    assert.equal(powerRequests().length, 2);
    await node.waitForLog(/不可用且已试满 2 个候选，原样回上游响应 user=alice/);
    // now every enabled account is marked
    r = await call('/searchherobyadcode');
    assert.equal(r.status, 503);
    assert.equal(r.json.detail, '名下账号的营地 Token 均已失效（上游判定过期），请在 /batch_login 重新扫码登录（或清除标记后重试）');
  });

  test('replies that only look like expiry mark nothing', async () => {
    sim.script({ server: 'power', path: '/searchherobyadcode', status: 500, body: { detail: '该用户的营地Token已过期' }, times: 1 });
    let r = await call('/searchherobyadcode');
    assert.equal(r.status, 500);
    sim.script({ server: 'power', path: '/searchherobyadcode', status: 503, body: { detail: 'maintenance' }, times: 1 });
    r = await call('/searchherobyadcode');
    assert.equal(r.status, 503);
    assert.ok(!markedOf('xcx-a1') && !markedOf('xcx-a2'));
  });

  test('explicit device numbers: own disabled account used, foreign and unknown refused', async () => {
    let r = await call('/searchherobyadcode', { method: 'POST', body: '{"xcx_openid":" xcx-a3-disabled "}' });
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('x-ranklist-account'), 'xcx-a3-disabled');
    for (const x of ['xcx-b1', 'nobody-0123456789']) {
      r = await call(`/searchherobyadcode?xcx_openid=${x}`);
      assert.equal(r.status, 403);
      const short = x.length > 12 ? `${x.slice(0, 8)}…` : x;
      assert.equal(r.json.detail, `设备号 ${short} 不属于当前接口凭证对应的用户`);
    }
    // the body's value wins over the query's, and both carry it upstream
    sim.reset();
    r = await call('/searchherobyadcode?xcx_openid=xcx-b1', { method: 'POST', body: '{"xcx_openid":"xcx-a2"}' });
    assert.equal(r.status, 200);
    const seen = powerRequests().at(-1);
    assert.equal(seen.query.xcx_openid, 'xcx-a2');
    assert.equal(JSON.parse(seen.body).xcx_openid, 'xcx-a2');
  });

  test('no enabled account at all', async () => {
    sql(node.dbPath, 'UPDATE accounts SET enabled = 0 WHERE owner_user_id = 1;');
    const r = await call('/searchherobyadcode');
    assert.equal(r.status, 503);
    assert.equal(r.json.detail, '用户名下没有可用的营地账号（未添加或已全部停用），请到 /batch_login 添加账号');
  });
});

describe('plain search paths', () => {
  test('reach the center server unmetered, with the caller headers', async () => {
    const r = await call('/api/search/echo?q=1', { headers: { 'X-Keep': 'yes' } });
    assert.equal(r.status, 200);
    const seen = sim.requests({ server: 'center', path: '/api/search/echo' }).at(-1);
    assert.match(seen.rawQuery, /^q=1&xcx_openid=xcx-a[12]$/);
    assert.equal(seen.headers.authorization, `Bearer ${ALICE}`);
    assert.equal(r.headers.get('x-ranklist-account'), null);
    assert.equal(usedOf('xcx-a1') + usedOf('xcx-a2'), 0);
  });
});

describe('counts', () => {
  test('the node API shows every answered call, even while its count waits in memory', async () => {
    const sid = 'S'.repeat(43);
    const t = now();
    sql(node.dbPath, `INSERT OR REPLACE INTO node_sessions (token_hash, user_id, created_at, expires_at, last_seen)
      VALUES ('${createHash('sha256').update(sid).digest('hex')}', 1, ${t}, ${t + 3600}, ${t});`);
    // Another writer holds the database past the busy timeout, so the
    // background commit of the counts fails and is retried a second later:
    // the counts are only in memory when the API is read.
    const holder = spawn('sqlite3', [node.dbPath], { stdio: ['pipe', 'pipe', 'inherit'] });
    const locked = new Promise((res) => holder.stdout.on('data', (d) => String(d).includes('locked') && res()));
    holder.stdin.write("BEGIN IMMEDIATE;\nSELECT 'locked';\n");
    await locked;
    // One call: a second one would arm a commit of its own, waiting behind the
    // failing one and succeeding as soon as the lock goes.
    assert.equal((await call('/searchherobyadcode?xcx_openid=xcx-a1')).status, 200);
    await node.waitForLog(/\[meter\] 额度记账写入失败（\d+ 次调用留在内存中，稍后重试）/, 15000);
    holder.stdin.end('COMMIT;\n');
    await new Promise((res) => holder.on('exit', res));
    assert.equal(usedOf('xcx-a1'), 0);

    const session = { headers: { Cookie: `vorn_sid=${sid}` } };
    const [accounts, quota, health] = await Promise.all(
      ['/api/node/accounts', '/api/node/quota', '/api/node/health'].map((p) => node.fetch(p, session).then((r) => r.json())));
    const a1 = accounts.accounts.find((a) => a.xcx_openid === 'xcx-a1');
    assert.deepEqual([a1.ranklist_used, a1.ranklist_remaining], [1, LIMIT - 1]);
    assert.equal(accounts.summary.used_total, 1);
    assert.deepEqual(quota.items.map((i) => [i.key, i.used]).slice(0, 2), [['xcx-a1', 1], ['xcx-a2', 0]]);
    assert.equal(quota.used_total, 1);
    assert.equal(health.quota_used_total, 1);
  });

  test('the quota is exact under concurrent callers: no account answers past its limit', async () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'vorn-search-exact-'));
    try {
      const n = await startNode({ dir, centerBase: sim.centerUrl, args: ['-ranklist-limit', '10'] });
      const t = now();
      sql(n.dbPath, `
        INSERT INTO node_users (id, username, password_hash, role, enabled, api_token, api_token_at, created_at) VALUES
          (1, 'alice', 'x', 'admin', 1, '${ALICE}', ${t}, ${t});
        INSERT INTO accounts (xcx_openid, openid, owner_user_id, userid, enabled, created_at, updated_at) VALUES
          ('xcx-e1', '', 1, 'u1', 1, ${t}, ${t}), ('xcx-e2', '', 1, 'u2', 1, ${t}, ${t}),
          ('xcx-e3', '', 1, 'u3', 1, ${t}, ${t}), ('xcx-e4', '', 1, 'u4', 1, ${t}, ${t});`);
      // Slow answers: many calls are in flight on one account at once.
      sim.script({ server: 'power', path: '/searchherobyadcode', delay: 150, body: { code: 0, data: [] } });
      const one = () => n.fetch('/searchherobyadcode?adcode=1', { headers: { Authorization: `Bearer ${ALICE}` } })
        .then(async (r) => ({ status: r.status, retry: r.headers.get('retry-after'), detail: (await r.json()).detail }));
      const caller = async () => {
        const got = [];
        for (let i = 0; i < 3; i++) got.push(await one());
        return got;
      };
      const replies = (await Promise.all(Array.from({ length: 50 }, caller))).flat();
      const answered = replies.filter((r) => r.status === 200).length;
      assert.equal(answered, 40, `statuses: ${JSON.stringify(replies.map((r) => r.status))}`);
      const refused = replies.filter((r) => r.status !== 200);
      assert.ok(refused.every((r) => r.status === 429 && /榜单额度均已用满/.test(r.detail)), JSON.stringify(refused));
      // Refused while units were held by calls in flight: come back in a second.
      assert.ok(refused.every((r) => Number(r.retry) >= 1), JSON.stringify(refused.map((r) => r.retry)));
      await n.stop();
      const used = sql(n.dbPath, `SELECT a.xcx_openid || '=' || q.used FROM ranklist_quota q JOIN accounts a
        ON a.id = q.account_id ORDER BY a.xcx_openid;`);
      assert.deepEqual(used, ['xcx-e1=10', 'xcx-e2=10', 'xcx-e3=10', 'xcx-e4=10']);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('counts still held in memory are committed when the node stops', async () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'vorn-search-stop-'));
    try {
      const n = await startNode({ dir, centerBase: sim.centerUrl, args: ['-ranklist-limit', '1000'] });
      seed(n.dbPath);
      const calls = await Promise.all(Array.from({ length: 5 }, () =>
        n.fetch('/searchherobyadcode?xcx_openid=xcx-a1', { headers: { Authorization: `Bearer ${ALICE}` } })));
      assert.deepEqual(calls.map((r) => r.status), [200, 200, 200, 200, 200]);
      await n.stop();
      assert.equal(usedOf('xcx-a1', n.dbPath), 5);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
