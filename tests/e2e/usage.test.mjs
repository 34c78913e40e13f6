// The usage history against the real binary: GET /api/node/usage (JSON and
// CSV, scope), -usage-retention, the demo-usage word, and (once the meter
// writes the history) its agreement with the quota ledger.
//
// The node runs in a zone with a half-hour offset, so an hour that started
// on the hour in UTC would show up as wrong.
process.env.TZ = 'Asia/Kolkata';

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import path from 'node:path';
import { startNode, startSimOnPowerPort, runBin, sql, tempDir } from './lib/harness.mjs';


const POWER_PORT = Number(process.env.VORN_POWER_PORT || 15599);
const TOKENS = { alice: `vorn_${'a'.repeat(41)}Az`, bob: `vorn_${'b'.repeat(41)}Bz` };
const now = () => Math.floor(Date.now() / 1000);
const hourOf = (t) => {
  const d = new Date(t * 1000);
  return t - d.getMinutes() * 60 - d.getSeconds();
};
const sha256 = (s) => createHash('sha256').update(s).digest('hex');

// Users, sessions and accounts; alice is an administrator.
function seedUsers(dbPath) {
  const t = now();
  const sid = { alice: randomBytes(32).toString('base64url'), bob: randomBytes(32).toString('base64url') };
  sql(dbPath, `
    DELETE FROM usage_hourly; DELETE FROM ranklist_quota; DELETE FROM accounts; DELETE FROM node_sessions;
    DELETE FROM node_users;
    INSERT INTO node_users (id, username, password_hash, role, enabled, api_token, api_token_at, created_at) VALUES
      (1, 'alice', 'x', 'admin', 1, '${TOKENS.alice}', ${t}, ${t}), (2, 'bob', 'x', 'user', 1, '${TOKENS.bob}', ${t}, ${t});
    INSERT INTO node_sessions (token_hash, user_id, created_at, expires_at, last_seen) VALUES
      ('${sha256(sid.alice)}', 1, ${t}, ${t + 3600}, ${t}), ('${sha256(sid.bob)}', 2, ${t}, ${t + 3600}, ${t});`);
  return sid;
}

function seedAccounts(dbPath, rows) {
  const t = now();
  sql(dbPath, `INSERT INTO accounts (xcx_openid, owner_user_id, nickname, login_type, token, enabled, created_at, updated_at,
    token_invalid_at) VALUES ${rows.map(([xcx, owner]) => `('${xcx}', ${owner}, 'nick-${xcx}', 'qq', 'tk', 1, ${t}, ${t}, 0)`).join(', ')};`);
}

// Rows as the meter writes them: [owner, xcx, hour, ok, failed, exhausted, switched].
function seedUsage(dbPath, rows) {
  const q = (s) => `'${s.replace(/'/g, "''")}'`;
  sql(dbPath, `INSERT INTO usage_hourly (owner_id, xcx, hour, ok, failed, exhausted, switched) VALUES
    ${rows.map(([o, x, h, ...n]) => `(${o}, ${q(x)}, ${h}, ${n.join(', ')})`).join(', ')};`);
}

// RFC 4180: quoted cells may hold commas, doubled quotes and line breaks.
function parseCSV(text) {
  const rows = [];
  let row = [], cell = '', quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { cell += '"'; i++; }
      else if (c === '"') quoted = false;
      else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(cell); cell = ''; }
    else if (c === '\r' && text[i + 1] === '\n') { row.push(cell); rows.push(row); row = []; cell = ''; i++; }
    else cell += c;
  }
  assert.ok(!quoted && cell === '' && row.length === 0, 'CSV ends with a complete line');
  return rows;
}

describe('reading the history', () => {
  let node;
  let sid;
  const h = hourOf(now());
  const H = 3600;

  async function call(p, { as, token } = {}) {
    const headers = {};
    if (as) headers.Cookie = `vorn_sid=${sid[as]}`;
    if (token) headers.Authorization = `Bearer ${token}`;
    const r = await node.fetch(p, { headers });
    const bytes = Buffer.from(await r.arrayBuffer());
    const text = bytes.toString('utf8');  // keeps a byte-order mark, unlike r.text()
    let json = null;
    try { json = JSON.parse(text); } catch { /* CSV */ }
    return { status: r.status, headers: r.headers, text, json };
  }

  before(async () => {
    node = await startNode({ env: { TZ: process.env.TZ } });
    sid = seedUsers(node.dbPath);
    seedAccounts(node.dbPath, [['xcx-a1', 1], ['xcx-a2', 1], ['xcx-b1', 2]]);
    seedUsage(node.dbPath, [
      [1, 'xcx-a1', h, 5, 1, 0, 1],
      [1, 'xcx-a2', h - H, 2, 0, 0, 0],
      [1, '', h - H, 0, 0, 3, 0],
      [1, 'xcx-a1', h - 30 * H, 7, 0, 0, 0],
      [1, 'xcx-a1', h - 800 * H, 9, 0, 0, 0],
      [2, 'xcx-b1', h, 4, 0, 0, 0],
      [2, '=cmd,"1"', h - 2 * H, 1, 0, 0, 0],
    ]);
  });
  after(async () => { await node?.stop(); });

  test('one point per local hour, the four counts, totals and busiest accounts', async () => {
    const r = await call('/api/node/usage', { as: 'alice' });
    assert.equal(r.status, 200);
    const j = r.json;
    assert.equal(j.scope, 'self');
    assert.equal(j.hours, 24);
    assert.equal(j.retention_hours, 720);
    assert.equal(j.points.length, 24);
    assert.equal(j.points[23].hour, h);
    assert.equal(j.points[0].hour, h - 23 * H);
    for (const p of j.points) assert.match(p.time, /^\d{4}-\d\d-\d\dT\d\d:00:00\+05:30$/);
    assert.deepEqual(j.points[23], { hour: h, time: j.points[23].time, ok: 5, failed: 1, exhausted: 0, switched: 1, calls: 6 });
    assert.deepEqual(j.points[22], { hour: h - H, time: j.points[22].time, ok: 2, failed: 0, exhausted: 3, switched: 0, calls: 2 });
    assert.equal(j.points.slice(0, 22).reduce((n, p) => n + p.calls + p.exhausted + p.switched, 0), 0);
    assert.deepEqual(j.totals, { ok: 7, failed: 1, exhausted: 3, switched: 1, calls: 8 });
    assert.deepEqual(j.accounts.map((a) => [a.xcx, a.username, a.calls, a.share]), [['xcx-a1', 'alice', 6, 0.75], ['xcx-a2', 'alice', 2, 0.25]]);
    assert.equal(j.users, undefined);

    const ranges = [[168, 14, 168], [720, 14, 720]];
    for (const [hours, ok, points] of ranges) {
      const w = (await call(`/api/node/usage?hours=${hours}`, { as: 'alice' })).json;
      assert.equal(w.points.length, points, String(hours));
      assert.equal(w.totals.ok, ok, String(hours));  // the row 800 hours back is outside every range
      assert.ok(w.points.every((p, i) => i === 0 || p.hour - w.points[i - 1].hour === H));
    }
    const one = (await call('/api/node/usage?xcx=xcx-a2', { as: 'alice' })).json;
    assert.equal(one.xcx, 'xcx-a2');
    assert.deepEqual(one.totals, { ok: 2, failed: 0, exhausted: 0, switched: 0, calls: 2 });
    assert.deepEqual(one.accounts.map((a) => a.xcx), ['xcx-a2']);
  });

  test('scope: a plain user sees only their own accounts; all is for administrators', async () => {
    for (const auth of [{ as: 'bob' }, { token: TOKENS.bob }]) {
      const r = await call('/api/node/usage', auth);
      assert.equal(r.status, 200);
      assert.deepEqual(r.json.accounts.map((a) => a.xcx), ['xcx-b1', '=cmd,"1"']);
      assert.equal(r.json.totals.ok, 5);
      assert.equal((await call('/api/node/usage?xcx=xcx-a1', auth)).json.totals.calls, 0);
      const all = await call('/api/node/usage?scope=all', auth);
      assert.equal(all.status, 403);
      assert.deepEqual(all.json, { detail: '只有管理员可以查看全部用量' });
    }
    const all = (await call('/api/node/usage?scope=all', { token: TOKENS.alice })).json;
    assert.equal(all.scope, 'all');
    assert.deepEqual(all.totals, { ok: 12, failed: 1, exhausted: 3, switched: 1, calls: 13 });
    assert.deepEqual(all.users.map((u) => [u.username, u.calls, u.exhausted]), [['alice', 8, 3], ['bob', 5, 0]]);
    assert.deepEqual(all.accounts.map((a) => [a.xcx, a.username]),
      [['xcx-a1', 'alice'], ['xcx-b1', 'bob'], ['xcx-a2', 'alice'], ['=cmd,"1"', 'bob']]);
    assert.equal((await call('/api/node/usage')).status, 401);
  });

  test('bad query values are refused in words', async () => {
    const cases = [
      ['hours=48', 'hours 只能是 24、168 或 720'],
      ['hours=24h', 'hours 只能是 24、168 或 720'],
      ['format=xml', 'format 只能是 json 或 csv'],
      ['series=hour', 'series 只能是 account'],
    ];
    for (const [q, detail] of cases) {
      const r = await call(`/api/node/usage?${q}`, { as: 'alice' });
      assert.equal(r.status, 400, q);
      assert.deepEqual(r.json, { detail }, q);
    }
  });

  test('sparkline series: calls per hour of each account, aligned with the points', async () => {
    const j = (await call('/api/node/usage?series=account', { as: 'alice' })).json;
    const a1 = j.accounts.find((a) => a.xcx === 'xcx-a1');
    assert.equal(a1.series.length, 24);
    assert.equal(a1.series[23], 6);
    assert.equal(a1.series.reduce((n, v) => n + v, 0), 6);
  });

  test('CSV download: header row, one line per hour and account, cells that parse back', async () => {
    const r = await call('/api/node/usage?format=csv&hours=168&scope=all', { as: 'alice' });
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'text/csv; charset=UTF-8');
    assert.equal(r.headers.get('content-disposition'), 'attachment; filename="vorn-usage-168h-all.csv"');
    assert.ok(r.text.startsWith('\uFEFF'));
    const rows = parseCSV(r.text.slice(1));
    assert.deepEqual(rows[0], ['time', 'unix', 'user', 'xcx', 'ok', 'failed', 'exhausted', 'switched']);
    const lines = rows.slice(1).map(([time, unix, user, xcx, ...n]) => {
      assert.equal(Date.parse(time) / 1000, Number(unix));
      return [Number(unix) - h, user, xcx, ...n.map(Number)];
    });
    assert.deepEqual(lines, [
      [-30 * H, 'alice', 'xcx-a1', 7, 0, 0, 0],
      [-2 * H, 'bob', "'=cmd,\"1\"", 1, 0, 0, 0],
      [-H, 'alice', '', 0, 0, 3, 0],
      [-H, 'alice', 'xcx-a2', 2, 0, 0, 0],
      [0, 'alice', 'xcx-a1', 5, 1, 0, 1],
      [0, 'bob', 'xcx-b1', 4, 0, 0, 0],
    ]);
    const own = await call('/api/node/usage?format=csv', { as: 'bob' });
    assert.deepEqual(parseCSV(own.text.slice(1)).slice(1).map((c) => c[3]), ['\'=cmd,"1"', 'xcx-b1']);
  });
});

describe('retention and the demo history', () => {
  test('-usage-retention 0 keeps none: older rows go at start-up', async () => {
    const dir = tempDir();
    let node = await startNode({ dir });
    seedUsers(node.dbPath);
    seedUsage(node.dbPath, [[1, 'x', hourOf(now()) - 3600, 1, 0, 0, 0], [1, 'x', hourOf(now()) - 7200, 1, 0, 0, 0]]);
    await node.stop();
    node = await startNode({ dir, args: ['-usage-retention', '0'] });
    try {
      await node.waitForLog(/\[store\] 清理过期用量 2 条/);
      assert.deepEqual(sql(node.dbPath, 'SELECT COUNT(*) FROM usage_hourly;'), ['0']);
    } finally {
      await node.stop();
    }
    const bad = await runBin(['-usage-retention', '-2h', '-db', path.join(dir, 'vorn.db')]);
    assert.equal(bad.code, 2);
    assert.match(bad.stdout, /启动参数错误: -usage-retention 不能为负（默认 720h，0 不保留）/);
  });

  test('demo-usage writes a marked week for demo accounts once', async () => {
    const dir = tempDir();
    const db = path.join(dir, 'vorn.db');
    let node = await startNode({ dir, args: ['-admin-password', 'demo-admin-123'] });
    await node.stop();
    const first = await runBin(['demo-usage', '-db', db]);
    assert.equal(first.code, 0, first.stderr);
    assert.match(first.stdout, /^已为 3 个账号写入近 168 小时的演示用量（\d+ 行，仅供演示）\n$/);
    assert.deepEqual(sql(db, "SELECT xcx_openid, remark FROM accounts ORDER BY id;"),
      ['demo-usage-1|演示数据', 'demo-usage-2|演示数据', 'demo-usage-3|演示数据']);
    const again = await runBin(['demo-usage', '-db', db]);
    assert.equal(again.code, 0);
    assert.equal(again.stdout, '库中已有近一周的用量记录，不再写入演示数据\n');
    const [hours, calls, minHour] = sql(db, 'SELECT COUNT(DISTINCT hour), SUM(ok + failed), MIN(hour) FROM usage_hourly;')[0].split('|').map(Number);
    assert.ok(hours > 100 && hours <= 168, String(hours));
    assert.ok(calls > 1000, String(calls));
    assert.ok(minHour >= hourOf(now()) - 167 * 3600);
  });
});

// The history and the quota ledger count the same calls: the 2xx of the
// live window per account equal its `used`.
describe('agreement with the quota ledger', () => {
  test('metered calls through the simulator: successes, upstream failures, exhausted accounts, expired tokens',
    async () => {
      const LIMIT = 12;  // the expired account is all but sure to be picked before the others run out
      const sim = await startSimOnPowerPort({ powerPort: POWER_PORT });
      const node = await startNode({ centerBase: sim.centerUrl, args: ['-ranklist-limit', String(LIMIT)] });
      try {
        const sid = seedUsers(node.dbPath);
        seedAccounts(node.dbPath, [['xcx-a1', 1], ['xcx-a2', 1], ['xcx-a3-expired', 1], ['xcx-b1', 2]]);
        sim.expire({ xcx_openid: ['xcx-a3-expired'] });
        const sent = { ok: {}, failed: 0, exhausted: 0 };
        const search = async (token) => {
          const r = await node.fetch('/searchherobyadcode', { headers: { Authorization: `Bearer ${token}` } });
          await r.text();
          const acc = r.headers.get('x-ranklist-account');
          if (r.status === 200) sent.ok[acc] = (sent.ok[acc] ?? 0) + 1;
          else if (r.status === 500) sent.failed++;
          else if (r.status === 429) sent.exhausted++;
        };
        sim.script({ server: 'power', path: '/searchherobyadcode', status: 500, body: { detail: 'boom' }, times: 2 });
        // Two usable accounts of LIMIT each, two failures that count nothing,
        // then three refusals with every account exhausted.
        for (let i = 0; i < 2 * LIMIT + 10 && sent.exhausted < 3; i++) await search(TOKENS.alice);
        assert.equal(sent.exhausted, 3);
        assert.equal(sent.failed, 2);
        await search(TOKENS.bob);

        const session = { headers: { Cookie: `vorn_sid=${sid.alice}` } };
        const usage = await (await node.fetch('/api/node/usage?scope=all', session)).json();
        const quota = await (await node.fetch('/api/node/quota?scope=all', session)).json();
        assert.deepEqual(usage.totals, { ok: 2 * LIMIT + 1, failed: 2, exhausted: 3, switched: 1, calls: 2 * LIMIT + 3 });
        for (const item of quota.items) {
          const a = usage.accounts.find((x) => x.xcx === item.key);
          assert.equal(a?.ok ?? 0, item.used, item.key);
          assert.equal(item.used, sent.ok[item.key] ?? 0, item.key);
        }
        assert.equal(usage.accounts.find((x) => x.xcx === 'xcx-a3-expired')?.switched, 1);
        assert.deepEqual(usage.users.map((u) => [u.username, u.ok]), [['alice', 2 * LIMIT], ['bob', 1]]);
      } finally {
        await node.stop();
        await sim.close();
      }
    });
});
