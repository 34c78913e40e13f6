// The login relay against the real binary and the simulated center server:
// status polls cache login data with its owner, the confirm reports and
// stores the account, visitors get the single-login owner, phone-code logins
// are stored too, and no secret reaches the node's output.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startNode, startSim, runBin, tempDir, sql, waitFor } from './lib/harness.mjs';

const PW = 'Passw0rd';
const KEY = 'sim-key-login';
const NO_USERS = '节点尚未创建任何用户，请先用命令行创建节点用户（adduser）后再使用免登录入口';
const FAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1';

let sim;
const nodes = []; // every node of the suite, for the secret scan at the end
const secrets = new Set();

const short = (s) => (Buffer.byteLength(s) > 12 ? Buffer.from(s).subarray(0, 8).toString() + '…' : s);
const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const q = (o) => new URLSearchParams(o).toString();

async function addUser(db, name, role = 'user') {
  const r = await runBin(['adduser', '-db', db, name, PW, '-role', role]);
  assert.equal(r.code, 0, r.stderr);
}

async function usersDB(names) {
  const dir = tempDir('vorn-login-');
  const db = path.join(dir, 'vorn.db');
  for (const [name, role] of names) await addUser(db, name, role);
  return { dir, db };
}

async function node(opts) {
  const n = await startNode({ centerBase: sim.centerUrl, ...opts });
  nodes.push(n);
  return n;
}

function keep(data) {
  for (const k of ['token', 'msdktoken', 'user_key', 'access_token']) if (data?.[k]) secrets.add(String(data[k]));
}

async function signIn(n, username) {
  const r = await n.fetch('/api/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username, password: PW }),
  });
  assert.equal(r.status, 200, await r.clone().text());
  return r.headers.get('set-cookie').split(';')[0];
}

const post = (n, p, body, headers = {}) =>
  n.fetch(p, { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: JSON.stringify(body) });

async function startQR(n, xcx, headers = {}) {
  const r = await post(n, '/api/login/qrcode', { xcx_openid: xcx }, headers);
  assert.equal(r.status, 200);
  return (await r.json()).session_id;
}

async function poll(n, sid, headers = {}) {
  const r = await n.fetch(`/api/login/status?${q({ session_id: sid })}`, { headers });
  const body = await r.json();
  keep(body.data);
  return { status: r.status, body };
}

const confirm = (n, sid, xcx = '', headers = {}) =>
  n.fetch(`/api/login/confirm?${q({ session_id: sid, xcx_openid: xcx })}`, { method: 'POST', headers });

const account = (db, xcx) => {
  const rows = sql(db, `SELECT owner_user_id, openid, userid, login_type, access_token, game_roleid, enabled, roles_json <> '[]'
    FROM accounts WHERE xcx_openid = '${xcx}'`);
  if (!rows.length) return null;
  const [owner, openid, userid, loginType, accessToken, roleid, enabled, hasRoles] = rows[0].split('|');
  keep({ access_token: accessToken });
  return { owner: Number(owner), openid, userid, loginType, accessToken, roleid, enabled, hasRoles };
};

const centerCalls = (p, method) => sim.requests({ server: 'center', path: p, method });

before(async () => {
  sim = await startSim({ serviceKey: KEY, loginPolls: { waiting: 0, scanned: 0 } });
});

after(async () => {
  for (const n of nodes) await n.stop();
  for (const u of sim.state.users.values()) keep(u);
  for (const s of sim.state.sessions.values()) keep(s.data);
  await sim.close();
  assert.ok(secrets.size > 10, `too few secrets collected (${secrets.size})`);
  for (const n of nodes) {
    const out = n.stdout() + n.stderr();
    for (const s of secrets) assert.ok(!out.includes(s), `secret ${s.slice(0, 4)}… in the node's output`);
  }
});

describe('login relay with a service key', () => {
  let n;
  let db;
  let dir;
  before(async () => {
    ({ dir, db } = await usersDB([['alice', 'admin'], ['bob', 'user']]));
    n = await node({ dir, args: ['-service-key', KEY] });
  });
  after(() => rmSync(dir, { recursive: true, force: true }));

  test('a signed-in user\'s poll caches; that user\'s confirm stores under them', async () => {
    const bob = { Cookie: await signIn(n, 'bob') };
    const xcx = 'web_device_signed_in_01';
    const sid = await startQR(n, xcx, bob);
    const st = await poll(n, sid, bob);
    assert.equal(st.status, 200);
    assert.equal(st.body.status, 'success');
    await n.waitForLog(new RegExp(`\\[login\\] 登录数据已缓存 session=${esc(short(sid))} userid=${st.body.data.userid} 归属=bob\\(id=2\\)$`));

    const saveCalls = centerCalls('/api/user/save-login-user').length;
    // a confirm from anyone but the starter is refused before the center sees it
    const stranger = await confirm(n, sid, xcx);
    assert.equal(stranger.status, 403);
    const r = await confirm(n, sid, xcx, bob);
    assert.equal(r.status, 200);
    assert.equal((await r.json()).message, '登录已确认'); // the center's reply passes
    const acc = account(db, xcx);
    assert.equal(acc.owner, 2);
    assert.equal(acc.userid, st.body.data.userid);
    assert.equal(acc.enabled, '1');
    assert.equal(acc.hasRoles, '1');
    // the simulator's second role is the main one
    assert.equal(acc.roleid, st.body.data.roles.find((x) => x.is_main_role === true).game_roleid);
    await n.waitForLog(new RegExp(`\\[login\\] 登录已汇总: userid=${acc.userid} nickname=\\S+ created=true xcx=${esc(short(xcx))} 归属=2$`));

    // the report carried the service key and the login data
    const saves = centerCalls('/api/user/save-login-user');
    assert.equal(saves.length, saveCalls + 1);
    const sent = saves.at(-1);
    assert.equal(sent.headers['x-service-key'], KEY);
    const payload = JSON.parse(sent.body);
    assert.deepEqual(Object.keys(payload), ['openid', 'userid', 'token', 'msdktoken', 'nickname', 'login_type', 'expires_in', 'user_key', 'xcx_openid', 'roles']);
    assert.equal(payload.token, st.body.data.token);
    assert.equal(payload.xcx_openid, xcx);
    assert.equal(payload.expires_in, st.body.data.expires_in);
    // the stored access token is the one the center issued for the report
    assert.equal(acc.accessToken, sim.state.users.get(payload.openid).access_token);
  });

  test('the confirm without xcx_openid takes the login data\'s; a waiting poll caches nothing', async () => {
    sim.configure({ loginPolls: { waiting: 1, scanned: 0 } });
    try {
      const xcx = 'web_device_from_data';
      const sid = await startQR(n, xcx);
      const first = await poll(n, sid);
      assert.equal(first.body.status, 'waiting');
      assert.ok(!n.stdout().includes(`session=${short(sid)} userid`));
      assert.equal((await poll(n, sid)).body.status, 'success');
      assert.equal((await confirm(n, sid)).status, 200);
      assert.equal(account(db, xcx).owner, 1); // a visitor: the lowest enabled administrator
    } finally {
      sim.configure({ loginPolls: { waiting: 0, scanned: 0 } });
    }
  });

  test('a confirm never polled with success passes the center\'s reply and stores nothing', async () => {
    // an id from outside is logged short, and cannot start a log line of its own
    for (const [sid, logged] of [['sid-never-polled-0123456789', 'sid-neve…'], ['x\n[auth] 伪造', 'x?[auth]…']]) {
      sim.script({ server: 'center', method: 'POST', path: '/api/login/confirm', query: { session_id: sid }, body: { ok: true, scripted: 1 } });
      const r = await confirm(n, sid, 'web_never');
      assert.equal(r.status, 200);
      assert.equal((await r.json()).scripted, 1);
      await n.waitForLog(new RegExp(`\\[login\\] session=${esc(logged)} 没有缓存的登录数据（可能未轮询到 success），跳过 save_login_user$`));
    }
    assert.ok(!n.lines().some((l) => l.startsWith('[auth]')));
    // the access log shows login session ids short too
    assert.ok(n.lines().some((l) => l.includes('[access] ') && l.includes('/api/login/confirm?session_id=sid-neve…&')));
    assert.ok(!n.stdout().includes('sid-never-polled-0123456789'));
    assert.equal(account(db, 'web_never'), null);
  });

  test('a conflicting account answers 409 with the store\'s detail and withholds the center\'s reply', async () => {
    const first = await startQR(n, 'web_conflict_a');
    await poll(n, first);
    assert.equal((await confirm(n, first, 'web_conflict_a')).status, 200);
    const taken = account(db, 'web_conflict_a');

    // another companion account confirmed onto the same device number
    const second = await startQR(n, 'web_conflict_b');
    await poll(n, second);
    const r = await confirm(n, second, 'web_conflict_a');
    assert.equal(r.status, 409);
    assert.deepEqual(await r.json(), { detail: `设备号已被账号 ${short(taken.openid)} 占用` });
    await n.waitForLog(/\[login\] 本地入库失败: 设备号已被账号 \S+ 占用$/);
    assert.deepEqual(account(db, 'web_conflict_a'), taken);
    assert.equal(account(db, 'web_conflict_b'), null);
  });

  test('the main role needs a JSON true; a numeric userid is stored as digits', async () => {
    const cases = [
      { roles: [{ is_main_role: false, game_roleid: 7 }, { is_main_role: true, game_roleid: '9' }], want: '9' },
      { roles: [{ is_main_role: false, game_roleid: 7 }, { is_main_role: 'true', game_roleid: '9' }], want: '7' },
      { roles: [{ is_main_role: 1, game_roleid: 7.9 }, 'not a role', { is_main_role: 'true', game_roleid: '9' }], want: '7' },
    ];
    for (const [i, c] of cases.entries()) {
      const sid = `scripted-session-${i}-abcdefgh`;
      const xcx = `web_roles_${i}`;
      const data = {
        openid: `OPENID_ROLES_${i}`, userid: 123456789012 + i, token: `tok_roles_${i}_a9f3c1`,
        msdktoken: `msdk_roles_${i}_77e2`, user_key: `uk_roles_${i}_5d01`, nickname: `角色${i}`,
        login_type: 'qq', expires_in: '7200', xcx_openid: xcx, roles: c.roles,
      };
      keep(data);
      sim.script([
        { server: 'center', method: 'GET', path: '/api/login/status', query: { session_id: sid }, body: { status: 'success', data } },
        { server: 'center', method: 'POST', path: '/api/login/confirm', query: { session_id: sid }, body: { ok: true } },
      ]);
      assert.equal((await poll(n, sid)).body.status, 'success');
      assert.equal((await confirm(n, sid)).status, 200);
      const acc = account(db, xcx);
      assert.equal(acc.roleid, c.want, `case ${i}`);
      assert.equal(acc.userid, String(123456789012 + i));
      const sent = JSON.parse(centerCalls('/api/user/save-login-user').at(-1).body);
      assert.equal(sent.expires_in, 7200);
      assert.equal(sent.roles.length, 2); // only objects are kept
    }
  });

  test('HEAD on status and other paths are relayed as they are', async () => {
    const before = centerCalls('/api/login/status', 'HEAD').length;
    const r = await n.fetch('/api/login/status?session_id=nope', { method: 'HEAD' });
    assert.equal(r.status, 200);
    assert.equal(centerCalls('/api/login/status', 'HEAD').length, before + 1);
    const t = await n.fetch('/api/login/token-by-xcx?xcx_openid=unknown_dev');
    assert.equal((await t.json()).found, false);
    // bodies are read up to 4 MiB: one of 4 MiB is relayed whole, a longer one not at all
    const whole = await n.fetch('/api/login/qrcode', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: 'a'.repeat(4 << 20) });
    assert.equal(whole.status, 200);
    assert.equal(centerCalls('/api/login/qrcode').at(-1).bodyBytes, 4 << 20);
    const calls = centerCalls('/api/login/qrcode').length;
    const big = await n.fetch('/api/login/qrcode', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: 'a'.repeat(5 << 20) });
    assert.equal(big.status, 413);
    assert.equal(centerCalls('/api/login/qrcode').length, calls);
    const bad = await post(n, '/api/login/phone/send-code', { phone: '12', xcx_openid: 'x' });
    assert.equal(bad.status, 400);
    assert.equal((await bad.json()).detail, '手机号格式不正确');
  });
});

describe('phone-code logins', () => {
  let n;
  let db;
  let dir;
  before(async () => {
    ({ dir, db } = await usersDB([['alice', 'admin'], ['bob', 'user']]));
    n = await node({ dir, args: ['-service-key', KEY] });
  });
  after(() => rmSync(dir, { recursive: true, force: true }));

  async function phoneLogin(phone, xcx, headers) {
    const r = await post(n, '/api/login/phone/send-code', { phone, xcx_openid: xcx }, headers);
    assert.equal(r.status, 200);
    return (await r.json()).session_id;
  }

  test('a wrong code passes and caches nothing; the right code caches and the confirm stores', async () => {
    const bob = { Cookie: await signIn(n, 'bob') };
    const xcx = 'web_phone_one';
    const sid = await phoneLogin('13800000001', xcx, bob);
    const wrong = await post(n, '/api/login/phone/verify-code', { session_id: sid, code: '000000' }, bob);
    assert.equal(wrong.status, 200);
    assert.equal((await wrong.json()).status, 'error');
    assert.equal((await confirm(n, sid, xcx, bob)).status, 409); // not verified at the center
    assert.ok(!n.stdout().includes(`session=${short(sid)} userid`));

    const right = await post(n, '/api/login/phone/verify-code', { session_id: sid, code: '123456' }, bob);
    assert.equal(right.status, 200);
    const reply = await right.json();
    keep(reply.data);
    assert.equal(reply.status, 'success');
    await n.waitForLog(new RegExp(`登录数据已缓存 session=${esc(short(sid))} userid=${reply.data.userid} 归属=bob\\(id=2\\)$`));
    assert.equal((await confirm(n, sid, xcx, bob)).status, 200);
    const acc = account(db, xcx);
    assert.equal(acc.owner, 2);
    assert.equal(acc.loginType, 'phone');
    assert.equal(acc.userid, reply.data.userid);
  });

  test('a verify reply without data is completed by one status request', async () => {
    sim.configure({ phoneVerifyData: false });
    try {
      const xcx = 'web_phone_two';
      const sid = await phoneLogin('13800000002', xcx);
      const polls = centerCalls('/api/login/status').length;
      const r = await post(n, '/api/login/phone/verify-code', { session_id: sid, code: '123456' });
      const reply = await r.json();
      assert.equal(reply.status, 'success');
      assert.equal(reply.data, undefined);
      const calls = centerCalls('/api/login/status');
      assert.equal(calls.length, polls + 1);
      assert.equal(calls.at(-1).query.session_id, sid);
      assert.equal((await confirm(n, sid, xcx)).status, 200);
      assert.equal(account(db, xcx).owner, 1);

      // the extra request fails: logged, the verify reply still passes
      const sid3 = await phoneLogin('13800000003', 'web_phone_three');
      sim.script({ server: 'center', method: 'GET', path: '/api/login/status', query: { session_id: sid3 }, status: 500, body: { detail: 'boom' } });
      const r3 = await post(n, '/api/login/phone/verify-code', { session_id: sid3, code: '123456' });
      assert.equal(r3.status, 200);
      assert.equal((await r3.json()).status, 'success');
      await n.waitForLog(new RegExp(`\\[login\\] 验证码登录的登录数据获取失败 session=${esc(short(sid3))}: 总服务器返回 500$`));
      assert.equal((await confirm(n, sid3, 'web_phone_three')).status, 200);
      assert.equal(account(db, 'web_phone_three'), null);
    } finally {
      sim.configure({ phoneVerifyData: true });
    }
  });
});

describe('visitors and the single-login owner', () => {
  test('a node without users answers 503 and does not ask the center', async () => {
    const n = await node({ args: ['-service-key', KEY] });
    const before = centerCalls('/api/login/status').length;
    const r = await n.fetch('/api/login/status?session_id=visitor-sid');
    assert.equal(r.status, 503);
    assert.deepEqual(await r.json(), { detail: NO_USERS });
    const c = await confirm(n, 'visitor-sid', 'web_visitor');
    assert.equal(c.status, 404); // the center knows no such session: passed on, no owner needed
    assert.equal(centerCalls('/api/login/status').length, before);
    await n.stop();
  });

  test('the setting picks the owner by id, by name, refuses a disabled one and falls back on a miss', async () => {
    const { dir, db } = await usersDB([['alice', 'admin'], ['bob', 'user'], ['carol', 'user'], ['dave', 'admin']]);
    sql(db, "UPDATE node_users SET enabled = 0 WHERE username = 'carol'");
    const cases = [
      { setting: '', owner: 'alice(id=1)' },
      { setting: ' 2 ', owner: 'bob(id=2)' },
      { setting: 'DAVE', owner: 'dave(id=4)' },
      { setting: 'carol', refused: '归属用户 carol 已停用，请先启用' },
      { setting: 'nobody', owner: 'alice(id=1)', missLogged: true },
    ];
    try {
      for (const c of cases) {
        const n = await node({ dir, args: ['-service-key', KEY, '-single-login-owner', c.setting] });
        const sid = await startQR(n, `web_owner_${c.setting.trim() || 'empty'}`);
        const r = await poll(n, sid);
        if (c.refused) {
          assert.equal(r.status, 503, c.setting);
          assert.deepEqual(r.body, { detail: c.refused });
        } else {
          assert.equal(r.body.status, 'success');
          await n.waitForLog(new RegExp(`登录数据已缓存 session=${esc(short(sid))} userid=\\d+ 归属=${esc(c.owner)}$`));
        }
        const miss = n.lines().filter((l) => l.endsWith('[node] -single-login-owner=nobody 未匹配到用户，回退到最小 id 的管理员'));
        assert.equal(miss.length, c.missLogged ? 1 : 0, c.setting);
        await n.stop();
      }
      // no enabled administrator left to fall back on
      sql(db, "UPDATE node_users SET enabled = 0 WHERE role = 'admin'");
      const n = await node({ dir, args: ['-service-key', KEY] });
      const r = await poll(n, 'any-sid');
      assert.equal(r.status, 503);
      assert.deepEqual(r.body, { detail: '没有可归属的管理员用户: 记录不存在' });
      await n.stop();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('a node without a service key', () => {
  test('stores the account without an access token after the failed report', async () => {
    const { dir, db } = await usersDB([['alice', 'admin']]);
    const n = await node({ dir });
    try {
      const xcx = 'web_no_key_device';
      const saves = centerCalls('/api/user/save-login-user').length;
      const sid = await startQR(n, xcx);
      const st = await poll(n, sid);
      assert.equal((await confirm(n, sid, xcx)).status, 200);
      const acc = account(db, xcx);
      assert.equal(acc.owner, 1);
      assert.equal(acc.accessToken, '');
      assert.equal(acc.userid, st.body.data.userid);
      await n.waitForLog(/\[login\] 登录已汇总: /);
      const lines = n.lines();
      const failed = lines.findIndex((l) => l.endsWith('[login] save_login_user 失败: 节点内置 service_key 为空，无法回传登录数据'));
      const done = lines.findIndex((l) => / \[login\] 登录已汇总: .* created=false xcx=\S+ 归属=1$/.test(l));
      assert.ok(failed >= 0 && done > failed, lines.join('\n'));
      assert.equal(centerCalls('/api/user/save-login-user').length, saves); // nothing was sent
    } finally {
      await n.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('a confirm more than 30 minutes after the poll', () => {
  test('finds no login data and stores nothing', async () => {
    assert.ok(existsSync(FAKETIME), 'libfaketime is missing: run scripts/install-deps');
    const { dir, db } = await usersDB([['alice', 'admin']]);
    const clock = path.join(dir, 'faketime');
    writeFileSync(clock, '+0\n');
    // Only the wall clock moves; timers run on the monotonic clock.
    const env = { LD_PRELOAD: FAKETIME, FAKETIME_TIMESTAMP_FILE: clock, FAKETIME_NO_CACHE: '1', DONT_FAKE_MONOTONIC: '1' };
    const n = await node({ dir, env, args: ['-service-key', KEY] });
    try {
      const late = await startQR(n, 'web_late_device');
      await poll(n, late);
      const timely = await startQR(n, 'web_timely_device');
      writeFileSync(clock, '+29m\n');
      await poll(n, timely); // its entry is now 29 minutes younger
      writeFileSync(clock, '+31m\n');
      const r = await confirm(n, late, 'web_late_device');
      assert.equal(r.status, 200);
      await n.waitForLog(new RegExp(`session=${esc(short(late))} 没有缓存的登录数据`));
      assert.equal(account(db, 'web_late_device'), null);
      assert.equal((await confirm(n, timely, 'web_timely_device')).status, 200);
      await waitFor(() => account(db, 'web_timely_device'), { what: 'the timely account' });
    } finally {
      await n.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
