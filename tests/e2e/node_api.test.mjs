// The management API under /api/node/ against the real binary, with the
// simulator playing the center server for account refreshes.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { startNode, startSim, sql } from './lib/harness.mjs';

const LIMIT = 5;
const now = () => Math.floor(Date.now() / 1000);
const sha256 = (s) => createHash('sha256').update(s).digest('hex');
const newSid = () => randomBytes(32).toString('base64url');
// API tokens of the form the node issues (48 bytes).
const TOKENS = { alice: `vorn_${'a'.repeat(41)}Az`, bob: `vorn_${'b'.repeat(41)}Bz`, carol: '' };
// Account credentials: none of them may leave the node whole.
const SECRETS = ['tok8byte', 'tok9bytes', 'msdk-secret-value', 'userkey-secret-value', 'access-secret-value'];

let sim;
let node;
const sid = {};

function seed() {
  const t = now();
  const user = (id, name, role) =>
    `(${id}, '${name}', 'x', '${role}', 1, '${TOKENS[name]}', ${t}, ${t})`;
  const acc = (id, xcx, owner, extra = {}) => {
    const a = {
      openid: `open-${xcx}`, nickname: `nick-${xcx}`, remark: '', enabled: 1, token: '', access: '', created: t + id,
      roles: '[]', roleid: '', ...extra,
    };
    return `(${id}, '${xcx}', '${a.openid}', ${owner}, 'uid-${xcx}', '${a.nickname}', '${a.token}', 'msdk-secret-value', ` +
      `'userkey-secret-value', '${a.access}', '${a.roleid}', '${a.roles}', '${a.remark}', ${a.enabled}, ${a.created}, ${a.created})`;
  };
  sid.alice = newSid();
  sid.bob = newSid();
  sid.carol = newSid();
  sql(node.dbPath, `
    DELETE FROM ranklist_quota; DELETE FROM accounts; DELETE FROM node_sessions; DELETE FROM node_users;
    INSERT INTO node_users (id, username, password_hash, role, enabled, api_token, api_token_at, created_at) VALUES
      ${user(1, 'alice', 'admin')}, ${user(2, 'bob', 'user')}, ${user(3, 'carol', 'user')};
    INSERT INTO node_sessions (token_hash, user_id, created_at, expires_at, last_seen) VALUES
      ('${sha256(sid.alice)}', 1, ${t}, ${t + 3600}, ${t}), ('${sha256(sid.bob)}', 2, ${t}, ${t + 3600}, ${t}),
      ('${sha256(sid.carol)}', 3, ${t}, ${t + 3600}, ${t});
    INSERT INTO accounts (id, xcx_openid, openid, owner_user_id, userid, nickname, token, msdktoken, user_key,
                          access_token, game_roleid, roles_json, remark, enabled, created_at, updated_at) VALUES
      ${acc(1, 'xcx-a1', 1, { token: 'tok8byte', access: 'access-secret-value', remark: 'Main Farm' })},
      ${acc(2, 'xcx-a2', 1, { token: 'tok9bytes', enabled: 0, roleid: 'role-77' })},
      ${acc(3, 'xcx-b1', 2, { access: 'access-secret-value', roles: '[{"game_roleid":"r-old"}]', roleid: 'r-old' })},
      ${acc(4, 'xcx-b2-is-a-long-device', 2, { enabled: 0, remark: 'spare' })};`);
}

function setUsed(xcx, used, windowStart = now() - 60) {
  sql(node.dbPath, `INSERT OR REPLACE INTO ranklist_quota (account_id, window_start, used, updated_at)
    SELECT id, ${windowStart}, ${used}, ${now()} FROM accounts WHERE xcx_openid = '${xcx}';`);
}
const row = (xcx, cols) => sql(node.dbPath, `SELECT ${cols} FROM accounts WHERE xcx_openid = '${xcx}';`)[0];

async function call(path, { as, method = 'GET', body, headers = {} } = {}) {
  const h = { ...headers };
  if (as) h.Cookie = `vorn_sid=${sid[as]}`;
  if (body !== undefined && !h['Content-Type']) h['Content-Type'] = 'application/json';
  const r = await node.fetch(path, { method, headers: h, body: typeof body === 'string' || body === undefined ? body : JSON.stringify(body) });
  const text = await r.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* not JSON */ }
  return { status: r.status, text, json, headers: r.headers };
}

function assertNoSecrets(text) {
  for (const s of SECRETS) assert.ok(!text.includes(s), `${s} leaked in ${text.slice(0, 200)}`);
}

before(async () => {
  sim = await startSim();
  node = await startNode({ centerBase: sim.centerUrl, args: ['-ranklist-limit', String(LIMIT), '-service-key', 'svc-key-1'] });
});
after(async () => {
  await node?.stop();
  await sim?.close();
  assertNoSecrets(node.stdout());
  for (const t of [TOKENS.alice, TOKENS.bob]) assert.ok(!node.stdout().includes(t));
});
beforeEach(() => {
  sim.reset();
  seed();
});

describe('status and identity', () => {
  const baseKeys = ['node_id', 'ok', 'time', 'uptime_seconds', 'version'];
  const quotaKeys = ['quota_exhausted', 'quota_next_reset', 'quota_next_reset_unix', 'quota_used_total'];
  const sessionKeys = ['account_count', 'center_base', 'db_path', 'logged_in', 'quota_limit', 'quota_window_seconds',
    'schema_version', 'scope', 'service_key_set', 'session_cache', 'user'];

  test('health: five keys without a session, the full set with one', async () => {
    for (const cookie of [undefined, `vorn_sid=${newSid()}`]) {
      const r = await call('/api/node/health', { headers: cookie ? { Cookie: cookie } : {} });
      assert.equal(r.status, 200);
      assert.deepEqual(Object.keys(r.json).sort(), baseKeys);
      assert.equal(r.json.node_id, 'test-node');
      assert.match(r.json.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
    }

    setUsed('xcx-b1', 2);
    let r = await call('/api/node/health?scope=all', { as: 'bob' });
    assert.deepEqual(Object.keys(r.json).sort(), [...baseKeys, ...sessionKeys, ...quotaKeys].sort());
    assert.equal(r.json.scope, 'self');
    assert.equal(r.json.account_count, 2);
    assert.equal(r.json.user.api_token, TOKENS.bob);
    assert.equal(r.json.service_key_set, true);
    assert.equal(r.json.center_base, sim.centerUrl);
    assert.equal(r.json.db_path, node.dbPath);
    assert.equal(r.json.schema_version, '4');
    assert.equal(r.json.quota_limit, LIMIT);
    assert.equal(r.json.quota_window_seconds, 3600);
    assert.equal(r.json.quota_used_total, 2);
    assert.ok(r.json.quota_next_reset_unix > now());
    assert.ok(!r.text.includes('svc-key-1'));

    r = await call('/api/node/health?scope=all', { as: 'alice' });
    assert.equal(r.json.scope, 'all');
    assert.equal(r.json.account_count, 4);
    r = await call('/api/node/health', { as: 'alice' });
    assert.equal(r.json.scope, 'self');
    assert.equal(r.json.account_count, 2);
    assert.equal(r.json.quota_used_total, 0);
    assert.equal(r.json.quota_next_reset, '');
  });

  test('single-login description: the owner named to a signed-in node user only', async () => {
    const info = async (as) => (await call('/api/node/single-login', { as })).json;
    const version = (await info()).version;
    const base = { ok: true, node_id: 'test-node', version, enabled: true, has_users: true };
    assert.deepEqual(await info(), { ...base, owner_known: true, signed_in: false });
    assert.deepEqual(await info('bob'), { ...base, owner_known: true, signed_in: true, owner_username: 'alice', owner_id: 1 });
    const stale = await call('/api/node/single-login', { headers: { Cookie: `vorn_sid=${newSid()}` } });
    assert.deepEqual(stale.json, { ...base, owner_known: true, signed_in: false });
    sql(node.dbPath, "UPDATE node_users SET role = 'user' WHERE id = 1");
    assert.deepEqual(await info('bob'), { ...base, owner_known: false, signed_in: true });
    sql(node.dbPath, 'DELETE FROM node_users');
    const none = await info();
    assert.deepEqual([none.has_users, none.owner_known, none.reason], [false, false, '节点尚未创建任何用户，请先用命令行创建节点用户']);
    assert.ok(!('owner_id' in none));
  });

  test('me and the guards', async () => {
    let r = await call('/api/node/me');
    assert.deepEqual([r.status, r.json], [401, { detail: '请先登录节点账号' }]);
    r = await call('/api/node/me', { as: 'bob' });
    assert.equal(r.status, 200);
    assert.deepEqual(Object.keys(r.json).sort(), ['node_id', 'ok', 'user', 'version']);
    assert.equal(r.json.user.api_token, TOKENS.bob);
    for (const p of ['/api/node/accounts', '/api/node/quota', '/api/node/users', '/api/node/accounts/xcx-b1']) {
      r = await call(p);
      assert.deepEqual([r.status, r.json], [401, { detail: '请先登录节点账号' }], p);
    }
  });

  test('token reset: other origins refused, the new token replaces the old at once', async () => {
    let r = await call('/api/node/token/reset', { as: 'bob', method: 'POST', headers: { Origin: 'http://evil.example' } });
    assert.deepEqual([r.status, r.json], [403, { detail: '来源校验失败' }]);
    assert.equal(sql(node.dbPath, "SELECT api_token FROM node_users WHERE id = 2")[0], TOKENS.bob);

    r = await call('/api/node/token/reset', { as: 'bob', method: 'POST', headers: { Origin: node.base } });
    assert.equal(r.status, 200);
    const fresh = r.json.user.api_token;
    assert.match(fresh, /^vorn_[A-Za-z0-9_-]{43}$/);
    assert.equal(sql(node.dbPath, "SELECT api_token FROM node_users WHERE id = 2")[0], fresh);
    const line = await node.waitForLog(/\[node\] 用户 bob 重置了接口凭证 前缀=/);
    assert.ok(line.endsWith(`前缀=${fresh.slice(0, 12)}…`), line);
    assert.ok(!node.stdout().includes(fresh));
  });

  test('users: administrators only, tokens masked', async () => {
    let r = await call('/api/node/users', { as: 'bob' });
    assert.deepEqual([r.status, r.json], [403, { detail: '需要管理员权限' }]);
    setUsed('xcx-a1', LIMIT);
    r = await call('/api/node/users', { as: 'alice' });
    assert.equal(r.status, 200);
    assert.deepEqual(r.json.users.map((u) => [u.username, u.api_token, u.account_count]), [
      ['alice', 'vorn_a***Az', 2], ['bob', 'vorn_b***Bz', 2], ['carol', '', 0],
    ]);
    assert.equal(r.json.user_count, 3);
    assert.equal(r.json.accounts_total, 4);
    assert.equal(r.json.quota_used_total, LIMIT);
    assert.equal(r.json.quota_exhausted, 1);
    assert.notEqual(r.json.quota_next_reset, '');
    assert.ok(!('quota_next_reset_unix' in r.json));
    assert.ok(!r.text.includes(TOKENS.bob));
  });
});

describe('scope and listing', () => {
  test('scope words and refusals', async () => {
    const cases = [
      ['alice', 'ALL', 200, 'all', 4], ['alice', '%20all%09', 200, 'all', 4], ['alice', 'everything', 200, 'self', 2],
      ['alice', '', 200, 'self', 2], ['bob', 'all', 403], ['bob', 'All', 403],
    ];
    for (const [who, scope, status, word, count] of cases) {
      const r = await call(`/api/node/accounts?scope=${scope}`, { as: who });
      assert.equal(r.status, status, `${who} ${scope}`);
      if (status === 200) assert.deepEqual([r.json.scope, r.json.count], [word, count], `${who} ${scope}`);
      else assert.deepEqual(r.json, { detail: '只有管理员可以查看全部账号' });
    }
    const refusals = [
      ['GET', '/api/node/accounts/xcx-b1?scope=all', '只有管理员可以查看全部账号'],
      ['PATCH', '/api/node/accounts/xcx-b1?scope=all', '只有管理员可以操作全部账号', { remark: 'x' }],
      ['DELETE', '/api/node/accounts/xcx-b1?scope=all', '只有管理员可以操作全部账号'],
      ['POST', '/api/node/accounts/xcx-b1/refresh?scope=all', '只有管理员可以操作全部账号'],
      ['GET', '/api/node/quota?scope=all', '只有管理员可以查看全部额度'],
    ];
    for (const [method, path, detail, body] of refusals) {
      const r = await call(path, { as: 'bob', method, body });
      assert.deepEqual([r.status, r.json], [403, { detail }], `${method} ${path}`);
    }
    assert.equal(row('xcx-b1', "'[' || remark || ']'"), '[]');
    assert.equal(sql(node.dbPath, 'SELECT count(*) FROM accounts')[0], '4');
  });

  test('list: filters, masking, quota summary', async () => {
    setUsed('xcx-a1', 2);
    let r = await call('/api/node/accounts', { as: 'alice' });
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'application/json; charset=UTF-8');
    assertNoSecrets(r.text);
    assert.deepEqual(
      Object.keys(r.json).sort(),
      ['accounts', 'count', 'masked', 'node_id', 'ok', 'quota_limit', 'quota_window_seconds', 'scope', 'summary'],
    );
    assert.equal(r.json.masked, true);
    const [a1, a2] = r.json.accounts;
    assert.deepEqual([a1.xcx_openid, a2.xcx_openid], ['xcx-a1', 'xcx-a2']);
    assert.equal(a1.token, '***'); // 8 bytes
    assert.equal(a2.token, 'tok9by***es'); // 9 bytes
    assert.equal(a1.access_token, 'access***ue');
    assert.equal(a1.msdktoken, 'msdk-s***ue');
    assert.ok(!('roles_json' in a1));
    assert.deepEqual([a1.ranklist_used, a1.ranklist_remaining, a1.ranklist_exhausted], [2, 3, false]);
    assert.ok(a1.ranklist_reset_unix > now() && a1.ranklist_reset_at !== '');
    assert.deepEqual([a2.ranklist_used, a2.ranklist_remaining, a2.ranklist_reset_at, a2.ranklist_reset_unix], [0, LIMIT, '', 0]);
    assert.deepEqual(
      { ...r.json.summary, next_reset: '' },
      { accounts: 2, enabled: 1, used_total: 2, remaining_total: 3 + LIMIT, exhausted: 0, next_reset: '', next_reset_unix: a1.ranklist_reset_unix },
    );

    const names = async (q, who = 'alice') => (await call(`/api/node/accounts?${q}`, { as: who })).json.accounts.map((a) => a.xcx_openid);
    assert.deepEqual(await names('enabled=1'), ['xcx-a1']);
    assert.deepEqual(await names('enabled=true'), ['xcx-a1', 'xcx-a2']);
    assert.deepEqual(await names('keyword=%20main%20'), ['xcx-a1']); // remark, any case, trimmed
    assert.deepEqual(await names('keyword=ROLE-7'), ['xcx-a2']);
    assert.deepEqual(await names('keyword=open-xcx'), []); // the openid is not searched
    assert.deepEqual(await names('keyword=XCX-A'), ['xcx-a1', 'xcx-a2']); // the device number, as the cards show it
    assert.deepEqual(await names('scope=all&keyword=b2-is-a-long'), ['xcx-b2-is-a-long-device']);
    assert.deepEqual(await names('keyword=b2-is-a-long'), []); // still only the caller's own
    assert.deepEqual(await names('scope=all&keyword=spare'), ['xcx-b2-is-a-long-device']);

    r = await call('/api/node/accounts', { as: 'carol' });
    assert.deepEqual([r.json.count, r.json.accounts], [0, []]);
    assert.deepEqual(r.json.summary, { accounts: 0, enabled: 0, used_total: 0, remaining_total: 0, exhausted: 0, next_reset: '', next_reset_unix: 0 });
  });

  test('get: ownership, missing and hostile device numbers', async () => {
    let r = await call('/api/node/accounts/xcx-b1', { as: 'bob' });
    assert.equal(r.status, 200);
    assert.equal(r.json.scope, 'self');
    assert.equal(r.json.account.access_token, 'access***ue');
    assertNoSecrets(r.text);
    r = await call('/api/node/accounts/xcx-b1', { as: 'alice' });
    assert.deepEqual([r.status, r.json], [403, { detail: '该账号属于其他节点用户' }]);
    r = await call('/api/node/accounts/xcx-b1?scope=all', { as: 'alice' });
    assert.equal(r.status, 200);
    for (const xcx of ['nope', "xcx-b1'%20OR%20'1'='1", 'xcx-b1%25', '%22%3Cb%3E', 'x'.repeat(6000), 'xcx%2Fb1', '%00']) {
      r = await call(`/api/node/accounts/${xcx}`, { as: 'bob' });
      assert.equal(r.status, 404, xcx.slice(0, 40));
      assert.deepEqual(r.json, { detail: '记录不存在' }, xcx.slice(0, 40));
    }
  });

  test('quota list: order, totals and refusals', async () => {
    sql(node.dbPath, `INSERT INTO accounts (id, xcx_openid, owner_user_id, created_at, updated_at) VALUES
      (10, 'b', 1, 1, 1), (11, 'a', 1, 1, 1), (12, 'c', 1, 1, 1);`);
    setUsed('b', 4);
    setUsed('a', 4);
    setUsed('c', 7);
    setUsed('xcx-a1', 3, now() - 7200); // window over: untouched
    const r = await call('/api/node/quota', { as: 'alice' });
    assert.equal(r.status, 200);
    assert.deepEqual(r.json.items.map((i) => [i.key, i.used, i.remaining, i.exhausted]), [
      ['c', 7, 0, true], ['a', 4, 1, false], ['b', 4, 1, false], ['xcx-a1', 0, LIMIT, false], ['xcx-a2', 0, LIMIT, false],
    ]);
    assert.deepEqual(Object.keys(r.json.items[4]).sort(), ['exhausted', 'key', 'limit', 'remaining', 'used']);
    assert.deepEqual(
      [r.json.scope, r.json.limit, r.json.window_seconds, r.json.tracked_accounts, r.json.used_total, r.json.exhausted_accounts],
      ['self', LIMIT, 3600, 5, 15, 1],
    );
    assert.equal(r.json.next_reset_unix, Math.min(...r.json.items.slice(0, 3).map((i) => i.reset_unix)));
  });
});

describe('changes', () => {
  const sync = (body, as = 'bob', headers = {}) => call('/api/node/accounts', { as, method: 'POST', body, headers });

  test('sync forms', async () => {
    const cases = [
      ['{"accounts":[{"xcx_openid":"new-1","openid":"o-new-1"}]}', 200, { saved: 1, skipped: 0 }],
      ['[{"xcx_openid":"new-2"},{"xcx_openid":"new-3"}]', 200, { saved: 2, skipped: 0 }],
      ['[]', 200, { saved: 0, skipped: 0 }],
      ['{"accounts":[]}', 200, { saved: 0, skipped: 0 }],
      ['[null, {"xcx_openid":"  \\t"}]', 200, { saved: 0, skipped: 2 }],
      ['{}', 400], ['{"accounts":null}', 400], ['', 400], ['{"accounts":[{"xcx_openid":"bad","enabled":"no"}]}', 400],
    ];
    for (const [body, status, want] of cases) {
      const r = await sync(body);
      assert.equal(r.status, status, body);
      if (status === 400) {
        assert.deepEqual(r.json, { detail: '请求体需为 {"accounts":[...]} 或数组' }, body);
        continue;
      }
      assert.deepEqual({ saved: r.json.saved, skipped: r.json.skipped, conflicted: r.json.conflicted, conflicts: r.json.conflicts },
        { ...want, conflicted: 0, conflicts: [] }, body);
    }
    assert.equal(row('bad', 'count(*)'), '0');
    assert.equal(sql(node.dbPath, 'SELECT count(*) FROM accounts WHERE owner_user_id = 2')[0], '5');
    const r = await sync('[]');
    assert.equal(r.json.count, 5);
    // Skipped entries are counted, not logged.
    assert.ok(!/同步账号 .* 失败/.test(node.stdout()));
    await node.waitForLog(/\[node\] 用户 bob 账号同步完成: 新增\/更新 0 条，跳过 2 条（含冲突 0），名下账号数=5$/);
  });

  test('sync: conflicts in body order, owners and enabled flags kept', async () => {
    sql(node.dbPath, "INSERT INTO accounts (id, xcx_openid, owner_user_id, created_at, updated_at) VALUES (20, 'abcdefghijklmnopqrst', 1, 1, 1)");
    const r = await sync({
      accounts: [
        { xcx_openid: 'abcdefghijklmnopqrst', nickname: 'steal' },
        { xcx_openid: 'fresh-disabled', enabled: false, remark: 'kept remark' },
        { xcx_openid: 'xcx-a1' },
        { xcx_openid: 'xcx-b2-is-a-long-device', enabled: true, remark: 'new remark', token: 'fresh-token-1' },
      ],
    });
    assert.equal(r.status, 200);
    const detail = '该营地账号属于其他节点用户（如需改归属请重新扫码授权，同步不会转移）';
    assert.deepEqual(r.json, {
      ok: true, saved: 2, skipped: 2, conflicted: 2, count: 3,
      conflicts: [{ xcx_openid: 'abcdefgh…', detail }, { xcx_openid: 'xcx-a1', detail }],
    });
    assert.equal(row('abcdefghijklmnopqrst', 'owner_user_id || nickname'), '1');
    assert.equal(row('xcx-a1', 'owner_user_id'), '1');
    assert.equal(row('fresh-disabled', 'enabled || remark || owner_user_id'), '1kept remark2');
    assert.equal(row('xcx-b2-is-a-long-device', 'enabled || remark || token'), '0sparefresh-token-1');
    assertNoSecrets(r.text);
  });

  test('sync: 10,000 entries are answered, entry by entry', async () => {
    const entries = Array.from({ length: 10000 }, (_, i) => (i % 10 === 9 ? null : { xcx_openid: `bulk-${i}` }));
    const r = await sync({ accounts: entries });
    assert.equal(r.status, 200);
    assert.deepEqual([r.json.saved, r.json.skipped, r.json.count], [9000, 1000, 9002]);
    // Past the 1 MiB read limit the body is cut off and refused whole.
    const big = JSON.stringify(Array.from({ length: 40000 }, (_, i) => ({ xcx_openid: `huge-${i}` })));
    assert.ok(big.length > 1 << 20);
    const h = await sync(big);
    assert.equal(h.status, 400);
    assert.equal(sql(node.dbPath, "SELECT count(*) FROM accounts WHERE xcx_openid LIKE 'huge-%'")[0], '0');
  });

  test('patch: presence rules', async () => {
    const patch = (body, xcx = 'xcx-b1', as = 'bob') => call(`/api/node/accounts/${xcx}`, { as, method: 'PATCH', body });
    sql(node.dbPath, "UPDATE accounts SET token_invalid_at = 5, token_invalid_reason = 'expired', updated_at = 7 WHERE xcx_openid = 'xcx-b1'");
    for (const body of ['{}', '{"enabled":null}', '{"own":1,"token":"x"}']) {
      const r = await patch(body);
      assert.deepEqual([r.status, r.json], [400, { detail: '没有需要修改的字段' }], body);
    }
    let r = await patch('');
    assert.deepEqual([r.status, r.json], [400, { detail: '请求体解析失败: EOF' }]);
    r = await patch('{"remark": 5}');
    assert.equal(r.status, 400);
    assert.match(r.json.detail, /^请求体解析失败: /);

    r = await patch({ clear_token_invalid: false });
    assert.equal(r.status, 200);
    assert.equal(row('xcx-b1', "updated_at || ',' || token_invalid_at"), '7,5');

    r = await patch({ enabled: false, remark: '  note ', clear_token_invalid: true, nickname: 'Nn' });
    assert.equal(r.status, 200);
    assert.equal(r.json.scope, 'self');
    assert.deepEqual([r.json.account.enabled, r.json.account.remark, r.json.account.nickname, r.json.account.token_invalid_at], [false, '  note ', 'Nn', 0]);
    assert.equal(r.json.account.access_token, 'access***ue');
    await node.waitForLog(/\[node\] 用户 bob 更新账号 xcx-b1：备注=true 启停=true 清失效标=true$/);

    r = await patch({ remark: 'x' }, 'xcx-b1', 'alice');
    assert.deepEqual([r.status, r.json], [403, { detail: '该账号属于其他节点用户' }]);
    r = await patch({ remark: 'x' }, 'missing');
    assert.deepEqual([r.status, r.json], [404, { detail: '记录不存在' }]);
    r = await call('/api/node/accounts/xcx-b1?scope=all', { as: 'alice', method: 'PATCH', body: { enabled: true } });
    assert.equal(r.status, 200);
    assert.equal(r.json.scope, 'all');
    assert.equal(row('xcx-b1', 'enabled || owner_user_id'), '12');
  });

  test('delete twice', async () => {
    setUsed('xcx-b1', 2);
    let r = await call('/api/node/accounts/xcx-b1', { as: 'bob', method: 'DELETE' });
    assert.deepEqual([r.status, r.json], [200, { ok: true, deleted: true, count: 1 }]);
    assert.equal(sql(node.dbPath, 'SELECT count(*) FROM ranklist_quota')[0], '0');
    await node.waitForLog(/\[node\] 用户 bob 删除账号 xcx-b1：deleted=true$/);
    r = await call('/api/node/accounts/xcx-b1', { as: 'bob', method: 'DELETE' });
    assert.deepEqual([r.status, r.json], [404, { detail: '记录不存在' }]);
    // An administrator's whole-node delete still reports their own count.
    r = await call('/api/node/accounts/xcx-b2-is-a-long-device?scope=all', { as: 'alice', method: 'DELETE' });
    assert.deepEqual([r.status, r.json], [200, { ok: true, deleted: true, count: 2 }]);
  });

  test('browser state changes from another origin are refused', async () => {
    const evil = { Origin: 'https://evil.example' };
    const cases = [
      ['POST', '/api/node/accounts', [{ xcx_openid: 'csrf-1' }]],
      ['PATCH', '/api/node/accounts/xcx-b1', { enabled: false }],
      ['DELETE', '/api/node/accounts/xcx-b1'],
      ['POST', '/api/node/accounts/xcx-b1/refresh'],
    ];
    for (const [method, path, body] of cases) {
      const r = await call(path, { as: 'bob', method, body, headers: evil });
      assert.deepEqual([r.status, r.json], [403, { detail: '来源校验失败' }], `${method} ${path}`);
    }
    assert.equal(row('xcx-b1', 'enabled'), '1');
    assert.equal(row('csrf-1', 'count(*)'), '0');
    assert.equal(sim.requests({ server: 'center', path: '/api/user/profile' }).length, 0);
    // The literal "null" (a sandboxed frame, a cross-site redirect) is refused; programs without an Origin pass.
    const nul = await call('/api/node/accounts/xcx-b1', { as: 'bob', method: 'PATCH', body: { enabled: false }, headers: { Origin: 'null' } });
    assert.equal(nul.status, 403);
    const r = await call('/api/node/accounts/xcx-b1', { as: 'bob', method: 'PATCH', body: { enabled: false } });
    assert.equal(r.status, 200);
    const host = new URL(node.base).host;
    const own = await call('/api/node/accounts', { as: 'bob', method: 'POST', body: [], headers: { Origin: `http://${host.toUpperCase()}` } });
    assert.equal(own.status, 200);
  });
});

describe('refresh from the center server', () => {
  const refresh = (xcx = 'xcx-b1', as = 'bob') => call(`/api/node/accounts/${xcx}/refresh`, { as, method: 'POST' });
  const profile = (body, status = 200) => sim.script({ server: 'center', path: '/api/user/profile', status, body });

  test('merges the profile; first role when none is main', async () => {
    profile({
      nickname: '  New Nick ', login_type: 'wx', access_token: 'access-new-value', extra: 1,
      roles: [{ game_roleid: 7, game_areaid: 3, game_serverid: 1001, game_openid: 'g7', is_main_role: 'true' }, { game_roleid: '9' }],
    });
    const r = await refresh();
    assert.equal(r.status, 200);
    assert.deepEqual(Object.keys(r.json).sort(), ['account', 'ok']);
    assert.equal(r.json.account.nickname, 'New Nick');
    assert.equal(r.json.account.access_token, 'access***ue');
    assert.deepEqual([r.json.account.game_roleid, r.json.account.gameareaid, r.json.account.game_serverid], ['7', '3', '1001']);
    const [req] = sim.requests({ server: 'center', path: '/api/user/profile' });
    assert.equal(req.headers.authorization, 'Bearer access-secret-value');
    assert.equal(row('xcx-b1', "access_token || ',' || login_type || ',' || remark || ',' || enabled"), 'access-new-value,wx,,1');
    assert.deepEqual(JSON.parse(row('xcx-b1', 'roles_json')).map((x) => x.game_roleid), [7, '9']);
    await node.waitForLog(/\[node\] 用户 bob 刷新账号 xcx-b1 成功（角色数=2）$/);
    assert.ok(!node.stdout().includes('access-new-value'));
  });

  test('a profile without roles keeps the stored roles and game ids', async () => {
    profile({ nickname: '', access_token: '', roles: [] });
    const r = await refresh();
    assert.equal(r.status, 200);
    assert.equal(row('xcx-b1', "nickname || ',' || game_roleid || ',' || roles_json || ',' || access_token"),
      'nick-xcx-b1,r-old,[{"game_roleid":"r-old"}],access-secret-value');
  });

  test('center errors are relayed without the credential', async () => {
    profile({ detail: 'token access-secret-value expired' }, 401);
    let r = await refresh();
    assert.equal(r.status, 401);
    assert.equal(r.json.detail, '刷新失败: {"detail":"token access***ue expired"}');
    sim.reset();
    profile(`x${'é'.repeat(150)}`, 500);
    r = await refresh();
    assert.equal(r.status, 500);
    // 200 bytes cut inside a two-byte character: replaced, then "…".
    assert.equal(r.json.detail, `刷新失败: x${'é'.repeat(99)}\ufffd…`);
    sim.reset();
    profile('{"nickname": 5}');
    r = await refresh();
    assert.equal(r.status, 502);
    assert.match(r.json.detail, /^解析总服务器响应失败: /);
    assert.equal(row('xcx-b1', 'nickname'), 'nick-xcx-b1');

    r = await refresh('xcx-b2-is-a-long-device');
    assert.deepEqual([r.status, r.json], [400, { detail: '该账号没有 access_token，无法刷新；请重新扫码登录后再试' }]);
    r = await refresh('xcx-b1', 'alice');
    assert.deepEqual([r.status, r.json], [403, { detail: '该账号属于其他节点用户' }]);
  });

  test('an unreachable center server is a 502', async () => {
    const other = await startNode({ centerBase: 'http://127.0.0.1:9' });
    try {
      const t = now();
      const s = newSid();
      sql(other.dbPath, `
        INSERT INTO node_users (id, username, password_hash, role, created_at) VALUES (1, 'u1', 'x', 'user', ${t});
        INSERT INTO node_sessions VALUES ('${sha256(s)}', 1, ${t}, ${t + 3600}, ${t});
        INSERT INTO accounts (xcx_openid, owner_user_id, access_token, created_at, updated_at) VALUES ('d1', 1, 'at-1', ${t}, ${t});`);
      const r = await other.fetch('/api/node/accounts/d1/refresh', { method: 'POST', headers: { Cookie: `vorn_sid=${s}` } });
      const body = await r.json();
      assert.equal(r.status, 502);
      assert.equal(body.detail, '总服务器不可达');
    } finally {
      await other.stop();
    }
  });
});
