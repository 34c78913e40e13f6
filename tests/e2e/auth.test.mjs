// Sign-in, sessions and guards against the real binary: the four /api/auth/
// endpoints, the cookie, the guards' replies, the login page's redirect and
// the default administrator at first start.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { startNode, runBin, tempDir } from './lib/harness.mjs';

const PW = 'Passw0rd';
const sha256 = (s) => createHash('sha256').update(s).digest('hex');
const sql = (db, q) => execFileSync('sqlite3', [db, q], { encoding: 'utf8' }).trim();
const cookieRe = /^vorn_sid=([A-Za-z0-9_-]{43}); Path=\/; Expires=(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT; Max-Age=2592000; HttpOnly; SameSite=Lax$/;
const clearCookie = 'vorn_sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax';

async function addUser(db, name, pw = PW, ...opts) {
  const r = await runBin(['adduser', '-db', db, name, pw, ...opts]);
  assert.equal(r.code, 0, r.stderr);
}

describe('sign-in endpoints', () => {
  let node;
  let dir;
  let db;

  const post = (p, body, headers = {}) =>
    node.fetch(p, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...headers },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });
  const login = (username, password, headers = {}, next) => post('/api/auth/login', { username, password, next }, headers);
  const detail = async (r) => (await r.json()).detail;
  async function session(name, pw = PW, headers = {}) {
    const r = await login(name, pw, headers);
    assert.equal(r.status, 200, await r.clone().text());
    const m = cookieRe.exec(r.headers.get('set-cookie'));
    assert.ok(m, r.headers.get('set-cookie'));
    return m[1];
  }
  const withSid = (sid, extra = {}) => ({ headers: { Cookie: `vorn_sid=${sid}`, ...extra } });

  before(async () => {
    dir = tempDir('vorn-auth-');
    db = path.join(dir, 'vorn.db');
    await addUser(db, 'alice'); // first user: admin
    await addUser(db, 'bob');
    await addUser(db, 'carol');
    node = await startNode({ dir });
  });
  after(async () => {
    await node.stop();
    // passwords and session tokens never reach the log
    const out = node.stdout();
    for (const secret of [PW, 'NewPassw0rd', 'wrong-pass1']) assert.ok(!out.includes(secret), secret);
    for (const tok of sql(db, 'SELECT api_token FROM node_users').split('\n')) assert.ok(!out.includes(tok));
    rmSync(dir, { recursive: true, force: true });
  });

  test('sign in, me, sign out', async () => {
    const r = await login('  Alice ', PW);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'application/json; charset=UTF-8');
    const body = await r.json();
    assert.equal(body.ok, true);
    assert.equal(body.next, '');
    assert.deepEqual(Object.keys(body.user), ['api_token', 'api_token_at', 'created_at', 'enabled', 'id', 'is_admin', 'last_login_at', 'role', 'username']);
    assert.equal(body.user.username, 'alice');
    assert.equal(body.user.is_admin, true);
    assert.ok(body.user.last_login_at >= body.user.created_at && body.user.last_login_at > 0);
    assert.match(body.user.api_token, /^vorn_[A-Za-z0-9_-]{43}$/);
    const sid = cookieRe.exec(r.headers.get('set-cookie'))[1];
    await node.waitForLog(/\[auth\] 登录成功 user=alice\(id=1\) role=admin ip=127\.0\.0\.1$/);

    // the database keeps only the token's hash
    assert.equal(sql(db, `SELECT count(*) FROM node_sessions WHERE token_hash = '${sha256(sid)}'`), '1');
    assert.equal(sql(db, `SELECT count(*) FROM node_sessions WHERE token_hash = '${sid}'`), '0');
    assert.equal(sql(db, "SELECT last_login_at > 0 FROM node_users WHERE username = 'alice'"), '1');

    const me = await node.fetch('/api/auth/me', withSid(sid));
    assert.equal(me.status, 200);
    const mb = await me.json();
    // previous_login_at: the sign-in before this one, none (0) on the first
    assert.deepEqual(Object.keys(mb), ['node_id', 'ok', 'previous_login_at', 'user', 'version']);
    assert.equal(mb.previous_login_at, 0);
    assert.equal(body.previous_login_at, 0);
    assert.equal(mb.node_id, 'test-node');
    assert.equal(mb.version, 'v2.0.0');
    assert.equal(mb.user.id, 1);

    const out = await post('/api/auth/logout', '', { Cookie: `vorn_sid=${sid}` });
    assert.equal(out.status, 200);
    assert.deepEqual(await out.json(), { ok: true });
    assert.equal(out.headers.get('set-cookie'), clearCookie);
    await node.waitForLog(/\[auth\] 退出登录 user=alice$/);
    assert.equal(sql(db, `SELECT count(*) FROM node_sessions WHERE token_hash = '${sha256(sid)}'`), '0');
    assert.equal((await node.fetch('/api/auth/me', withSid(sid))).status, 401);

    // the next sign-in names this one as the previous
    const first = Number(sql(db, "SELECT last_login_at FROM node_users WHERE username = 'alice'"));
    const second = await login('alice', PW);
    assert.equal((await second.json()).previous_login_at, first);
    const sid2 = cookieRe.exec(second.headers.get('set-cookie'))[1];
    assert.equal((await (await node.fetch('/api/auth/me', withSid(sid2))).json()).previous_login_at, first);
    await post('/api/auth/logout', '', { Cookie: `vorn_sid=${sid2}` });

    // nobody signed in: still ok, still a removal
    const again = await node.fetch('/api/auth/logout', { method: 'POST' });
    assert.equal(again.status, 200);
    assert.equal(again.headers.get('set-cookie'), clearCookie);
  });

  test('next is echoed only when it is a safe relative target', async () => {
    for (const [next, want] of [['lookuser?x=1', 'lookuser?x=1'], ['https://evil.example/', ''], ['/batch_login', ''], ['a/../b', '']]) {
      const r = await login('bob', PW, {}, next);
      assert.equal((await r.json()).next, want, next);
    }
  });

  test('refusals before any password check', async () => {
    const cases = [
      [() => post('/api/auth/login', { username: 'bob', password: PW }, { 'Content-Type': 'text/plain' }), 403, '请求来源或内容类型不合法'],
      [() => login('bob', PW, { Origin: 'http://evil.example' }), 403, '请求来源或内容类型不合法'],
      [() => post('/api/auth/login', ''), 400, '请求体解析失败: EOF'],
      [() => post('/api/auth/login', '{"username": "bob", "password": "x'), 400, '请求体解析失败: unexpected EOF'],
      [() => login('   ', PW), 400, '请填写用户名与口令'],
      [() => login('bob', ''), 400, '请填写用户名与口令'],
      [() => post('/api/auth/logout', '', { Origin: 'http://evil.example' }), 403, '请求来源不合法'],
    ];
    for (const [send, status, text] of cases) {
      const r = await send();
      assert.equal(r.status, status, text);
      assert.equal(await detail(r), text);
    }
    // no content type and a same-host origin are accepted; keys match in any case
    const r = await node.fetch('/api/auth/login', {
      method: 'POST',
      headers: { Origin: `http://127.0.0.1:${node.port}` },
      body: Buffer.from(JSON.stringify({ UserName: 'bob', PASSWORD: PW })), // bytes: fetch adds no content type
    });
    assert.equal(r.status, 200, await r.clone().text());
  });

  test('wrong credentials, the lock and its log lines', async () => {
    let r = await login('carol', 'wrong-pass1');
    assert.equal(r.status, 401);
    assert.equal(await detail(r), '用户名或口令错误');
    await node.waitForLog(/\[auth\] 登录失败 user=carol ip=127\.0\.0\.1: 用户名或口令错误$/);

    // five failures for one name from five addresses lock it everywhere
    for (let i = 1; i <= 4; i++) {
      r = await login('Ghost', 'wrong-pass1', { 'X-Forwarded-For': `203.0.113.${i}, 10.0.0.1` });
      assert.equal(await detail(r), '用户名或口令错误');
    }
    await node.waitForLog(/\[auth\] 登录失败 user=Ghost ip=203\.0\.113\.4: /);
    r = await login('ghost ', 'wrong-pass1', { 'X-Forwarded-For': '203.0.113.5' });
    assert.equal(await detail(r), '用户名或口令错误');
    r = await login('GHOST', 'wrong-pass1', { 'X-Real-IP': '198.51.100.9' });
    assert.equal(r.status, 401);
    assert.match(await detail(r), /^失败次数过多，请 \d+ 分钟后再试$/);
    // a lock on one name leaves the others alone
    assert.equal((await login('carol', PW)).status, 200);
  });

  test('guards: 401, 302 and 403', async () => {
    // no session, or a token that matches none
    for (const init of [{}, withSid('no-such-session')]) {
      const r = await node.fetch('/api/auth/me', init);
      assert.equal(r.status, 401);
      assert.equal(await detail(r), '请先登录节点账号');
      assert.equal(r.headers.get('set-cookie'), null);
      const p = await node.fetch('/batch_login?tab=2', init);
      assert.equal(p.status, 302);
      assert.equal(p.headers.get('location'), 'login?next=batch_login%3Ftab%3D2');
    }

    // the admin guard reads the user fresh on every request
    let bob = await session('bob');
    let r = await node.fetch('/api/node/users', withSid(bob));
    assert.equal(r.status, 403);
    assert.equal(await detail(r), '需要管理员权限');
    sql(db, "UPDATE node_users SET role = 'admin' WHERE username = 'bob'");
    r = await node.fetch('/api/node/users', withSid(bob));
    assert.notEqual(r.status, 403);
    sql(db, "UPDATE node_users SET role = 'user' WHERE username = 'bob'");
    assert.equal((await node.fetch('/api/node/users', withSid(bob))).status, 403);
    // a role change on the command line ends the user's sessions
    assert.equal((await runBin(['role', '-db', db, 'bob', 'user'])).code, 0);
    assert.equal((await node.fetch('/api/auth/me', withSid(bob))).status, 401);
    bob = await session('bob');

    // a disabled user's live session is refused like a missing one and
    // ends; sign-in says why
    sql(db, "UPDATE node_users SET enabled = 0 WHERE username = 'bob'");
    try {
      r = await node.fetch('/api/auth/me', withSid(bob));
      assert.equal(r.status, 401);
      assert.equal(await detail(r), '请先登录节点账号');
      r = await login('bob', PW);
      assert.equal(r.status, 401);
      assert.equal(await detail(r), '该账号已被停用');
    } finally {
      sql(db, "UPDATE node_users SET enabled = 1 WHERE username = 'bob'");
    }
    assert.equal((await node.fetch('/api/auth/me', withSid(bob))).status, 401);
  });

  test('Secure only behind an HTTPS proxy', async () => {
    let r = await login('bob', PW, { 'X-Forwarded-Proto': 'HTTPS' });
    assert.match(r.headers.get('set-cookie'), /; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax$/);
    r = await post('/api/auth/logout', '', { 'X-Forwarded-Proto': 'https' });
    assert.equal(r.headers.get('set-cookie'), 'vorn_sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax');
    r = await login('bob', PW);
    assert.doesNotMatch(r.headers.get('set-cookie'), /Secure/);
  });

  test('password change', async () => {
    const sid = await session('carol');
    const other = await session('carol');
    const change = (body, headers = {}) => post('/api/auth/password', body, { Cookie: `vorn_sid=${sid}`, ...headers });

    const cases = [
      [() => post('/api/auth/password', { old_password: PW, new_password: 'NewPassw0rd' }), 401, '请先登录节点账号'],
      [() => change({ old_password: PW, new_password: 'NewPassw0rd' }, { Origin: 'http://evil.example' }), 403, '请求来源或内容类型不合法'],
      [() => change({ old_password: PW, new_password: 'NewPassw0rd' }, { 'Content-Type': 'text/plain' }), 403, '请求来源或内容类型不合法'],
      [() => change('[1'), 400, '请求体解析失败: unexpected EOF'],
      [() => change({ old_password: 'wrong-pass1', new_password: 'NewPassw0rd' }), 401, '原口令不正确'],
      [() => change({ old_password: PW, new_password: 'short1' }), 400, '口令至少 8 位'],
      [() => change({ old_password: PW, new_password: 'lettersonly' }), 400, '口令需同时包含字母与数字'],
    ];
    for (const [send, status, text] of cases) {
      const r = await send();
      assert.equal(r.status, status, text);
      assert.equal(await detail(r), text);
    }
    const r = await change({ old_password: PW, new_password: 'NewPassw0rd' });
    assert.equal(r.status, 200);
    const done = await r.json();
    assert.deepEqual(Object.keys(done).sort(), ['ok', 'sessions_ended']);
    assert.ok(done.sessions_ended >= 1, JSON.stringify(done));
    await node.waitForLog(/\[auth\] 用户 carol 修改了口令$/);

    // the other sessions end, this one stays; the old password is gone
    assert.equal((await node.fetch('/api/auth/me', withSid(other))).status, 401);
    assert.equal((await node.fetch('/api/auth/me', withSid(sid))).status, 200);
    assert.equal((await login('carol', PW)).status, 401);
    assert.equal((await login('carol', 'NewPassw0rd')).status, 200);
  });

  test('login page: signed-in visitors go on', async () => {
    const sid = await session('bob');
    for (const [q, loc] of [['?next=lookuser', 'lookuser'], ['?next=/evil', 'batch_login'], ['', 'batch_login']]) {
      const r = await node.fetch(`/login${q}`, withSid(sid));
      assert.equal(r.status, 302, q);
      assert.equal(r.headers.get('location'), loc);
    }
    const anon = await node.fetch('/login?next=lookuser');
    assert.notEqual(anon.status, 302);
  });
});

describe('default administrator at first start', () => {
  test('created once, password never logged', async () => {
    const secret = 'Adm1nSecret';
    const node = await startNode({ args: ['-admin-password', secret] });
    try {
      await node.waitForLog(/\[node\] 首次启动已创建默认管理员 admin/);
      await node.waitForLog(/\[node\] 启动 .*用户=1 /);
      const r = await node.fetch('/api/auth/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ username: 'admin', password: secret }),
      });
      assert.equal(r.status, 200);
      assert.equal((await r.json()).user.role, 'admin');
      assert.ok(!node.stdout().includes(secret));
      assert.ok(!node.stdout().includes('库中还没有节点用户'));
    } finally {
      await node.stop();
    }
  });

  test('a password that breaks the rules is reported and the node still starts', async () => {
    const node = await startNode({ args: ['-admin-password', 'short'] });
    try {
      await node.waitForLog(/\[node\] 创建默认管理员失败: 创建默认管理员 admin 失败: 口令至少 8 位$/);
      await node.waitForLog(/\[node\] 警告: 库中还没有节点用户/);
    } finally {
      await node.stop();
    }
  });
});
