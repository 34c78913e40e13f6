// Attacks on the node from a browser's or a program's side, each run as the
// attacker would: an open redirect after sign-in, the node's credentials sent
// upstream, sessions outliving a password change, over-cap bodies relayed,
// null origins, telling users apart by timing, a login owned by its victim,
// a disabled user's session, and upstream details in 502s and 301s.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startNode, startSim, runBin, sql, freePort, rawExchange } from './lib/harness.mjs';

const PW = 'Passw0rd';
const TOKEN = 'vorn_' + 'S'.repeat(43);

async function signIn(n, username, password = PW) {
  const r = await n.fetch('/api/auth/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username, password }),
  });
  assert.equal(r.status, 200, await r.clone().text());
  return r.headers.get('set-cookie').split(';')[0];
}

async function addUsers(db, users) {
  for (const [name, role] of users) {
    const r = await runBin(['adduser', name, PW, '-role', role, '-db', db]);
    assert.equal(r.code, 0, r.stderr);
  }
}

describe('against one node and the simulator', () => {
  let sim;
  let n;
  let bob; // alice is the admin, so the single-login owner
  before(async () => {
    sim = await startSim({ loginPolls: { waiting: 0, scanned: 0 } });
    n = await startNode({ centerBase: sim.centerUrl });
    await addUsers(n.dbPath, [['alice', 'admin'], ['bob', 'user']]);
    sql(n.dbPath, `UPDATE node_users SET api_token = '${TOKEN}' WHERE username = 'bob'`);
    bob = await signIn(n, 'bob');
  });
  after(async () => {
    await n?.stop();
    await sim?.close();
  });

  test('a sign-in returns only to a page of the node, never to another site', async () => {
    const away = ['http:\\\\127.0.0.2:18080/x', 'http:127.0.0.2:18080/x', 'https:evil', 'javascript:alert(1)',
      '//evil.example', '/batch_login', '\\\\evil', 'batch_login/../x', 'batch_login:x', './batch_login',
      'login', 'batch_login\tx', 'favicon.ico'];
    for (const next of away) {
      const r = await n.fetch(`/login?next=${encodeURIComponent(next)}`, { headers: { Cookie: bob } });
      assert.equal(r.status, 302, next);
      assert.equal(r.headers.get('location'), 'batch_login', next);
      const body = await (await n.fetch('/api/auth/login', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ username: 'bob', password: PW, next }),
      })).json();
      assert.equal(body.next, '', next);
    }
    for (const next of ['batch_login', 'lookuser?xcx=a%20b', 'single_login#x', 'batch_login?tab=2&x=http://e']) {
      const r = await n.fetch(`/login?next=${encodeURIComponent(next)}`, { headers: { Cookie: bob } });
      assert.equal(r.headers.get('location'), next);
    }
  });

  test('the node\'s session cookie and API tokens never reach the center; the center cannot set the node\'s cookie', async () => {
    const paths = ['/api/sec/x', '/api/login/token-by-xcx'];
    const cases = [
      { sent: { Cookie: `${bob}; theme=dark`, 'X-Node-Token': TOKEN, Authorization: `Bearer ${TOKEN}` },
        seen: { cookie: 'theme=dark', 'x-node-token': undefined, authorization: undefined } },
      { sent: { Cookie: bob, Authorization: TOKEN }, seen: { cookie: undefined, authorization: undefined } },
      // the center's own bearer tokens (the account page sends them) pass
      { sent: { Cookie: 'a=1; vorn_sidx=2', Authorization: 'Bearer center-access-123' },
        seen: { cookie: 'a=1; vorn_sidx=2', authorization: 'Bearer center-access-123' } },
    ];
    for (const p of paths) {
      for (const { sent, seen } of cases) {
        sim.script({ server: 'center', path: p, status: 200, body: { ok: true },
          headers: { 'Set-Cookie': ['vorn_sid=planted; Path=/', 'center_pref=1; Path=/'] } });
        const since = sim.requests({ server: 'center' }).length;
        const r = await n.fetch(`${p}?token=${TOKEN}&keep=1`, { headers: sent });
        assert.equal(r.status, 200, p);
        const cookies = r.headers.getSetCookie();
        assert.deepEqual(cookies, ['center_pref=1; Path=/'], `${p}: only the center's own cookie`);
        const up = sim.requests({ server: 'center' }).slice(since).find((x) => x.path === p);
        assert.ok(up, p);
        for (const [k, v] of Object.entries(seen)) assert.equal(up.headers[k], v, `${p} ${k}`);
        assert.deepEqual(up.query, { keep: '1' }, `${p}: the token key stays on the node`);
      }
    }
  });

  test('a password change through the page ends the user\'s other sessions and keeps this one', async () => {
    await addUsers(n.dbPath, [['carol', 'user']]);
    const here = await signIn(n, 'carol');
    const there = await signIn(n, 'carol');
    const r = await n.fetch('/api/auth/password', {
      method: 'POST', headers: { 'Content-Type': 'application/json', Cookie: here },
      body: JSON.stringify({ old_password: PW, new_password: 'N3wPassword' }),
    });
    assert.equal(r.status, 200);
    assert.equal((await r.json()).sessions_ended, 1);
    const me = async (c) => (await n.fetch('/api/auth/me', { headers: { Cookie: c } })).status;
    assert.equal(await me(here), 200);
    assert.equal(await me(there), 401);
  });

  test('passwd, role and deluser on the command line end every session of the user', async () => {
    await addUsers(n.dbPath, [['dave', 'user']]);
    const me = async (c) => (await n.fetch('/api/auth/me', { headers: { Cookie: c } })).status;
    for (const [args, line] of [
      [['passwd', 'dave', 'An0therPass'], '已注销 dave 的 2 个页面会话（需重新登录）'],
      [['role', 'dave', 'user'], '已注销 dave 的 2 个页面会话（需重新登录）'],
      [['deluser', 'dave'], '已删除节点用户 dave（连带删除其 0 个营地账号与会话）'],
    ]) {
      const pw = args[0] === 'passwd' ? PW : 'An0therPass';
      const c1 = await signIn(n, 'dave', pw);
      await signIn(n, 'dave', pw);
      const r = await runBin([args[0], '-db', n.dbPath, ...args.slice(1)]);
      assert.equal(r.code, 0, r.stderr);
      assert.ok(r.stdout.split('\n').includes(line), r.stdout);
      assert.equal(await me(c1), 401, args[0]);
    }
  });

  test('a body over the cap gets 413 and nothing is relayed', async () => {
    const big = Buffer.alloc(4 * 1024 * 1024 + 1000, 'a');
    for (const [p, server, headers] of [
      ['/api/login/qrcode', 'center', {}],
      ['/searchherobyadcode?adcode=1', 'power', { Authorization: `Bearer ${TOKEN}` }],
      ['/api/search/other', 'center', { Authorization: `Bearer ${TOKEN}` }],
    ]) {
      const since = sim.requests({ server }).length;
      const r = await n.fetch(p, { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: big });
      assert.equal(r.status, 413, p);
      assert.deepEqual(await r.json(), { detail: '请求体过大' }, p);
      assert.equal(sim.requests({ server }).length, since, `${p}: nothing forwarded`);
    }
  });

  test('state changes refuse a null origin and a cross-site fetch without one; programs pass', async () => {
    const host = `127.0.0.1:${n.port}`;
    const changes = [
      ['POST', '/api/node/token/reset', undefined],
      ['POST', '/api/node/accounts', JSON.stringify({ accounts: [] })],
      ['POST', '/api/auth/logout', undefined],
      ['POST', '/api/auth/password', JSON.stringify({ old_password: 'x', new_password: 'y' })],
    ];
    const refused = [{ Origin: 'null' }, { Origin: ' null ' }, { 'Sec-Fetch-Site': 'cross-site' },
      { 'Sec-Fetch-Site': 'same-site' }];
    const admitted = [{}, { Origin: `http://${host}` }, { 'Sec-Fetch-Site': 'same-origin' }, { 'Sec-Fetch-Site': 'none' }];
    const cookie = await signIn(n, 'alice');
    for (const [method, p, body] of changes) {
      for (const h of refused) {
        const r = await n.fetch(p, { method, body, headers: { 'Content-Type': 'application/json', Cookie: cookie, ...h } });
        assert.equal(r.status, 403, `${p} ${JSON.stringify(h)}`);
      }
      for (const h of admitted) {
        if (p === '/api/auth/logout') continue; // would end the session the others use
        const r = await n.fetch(p, { method, body, headers: { 'Content-Type': 'application/json', Cookie: cookie, ...h } });
        assert.notEqual(r.status, 403, `${p} ${JSON.stringify(h)}`);
      }
    }
  });

  test('an unknown name takes as long to refuse as a wrong password', async () => {
    const time = async (username) => {
      const t0 = process.hrtime.bigint();
      const r = await n.fetch('/api/auth/login', {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Forwarded-For': `198.51.100.${username.length}` },
        body: JSON.stringify({ username, password: 'Wr0ngpassword' }),
      });
      assert.equal(r.status, 401);
      return Number(process.hrtime.bigint() - t0) / 1e6;
    };
    const median = (xs) => xs.sort((a, b) => a - b)[1];
    const known = median([await time('alice'), await time('alice'), await time('alice')]);
    const unknown = median([await time('nobody-here'), await time('nobody-here'), await time('nobody-here')]);
    // bcrypt at cost 12 is hundreds of times a lookup: half is a wide margin
    assert.ok(unknown > known / 2, `unknown ${unknown} ms, known ${known} ms`);
  });

  test('a QR login belongs to whoever started it: a victim\'s poll or a foreign confirm cannot take it', async () => {
    const xcx = 'web_attacker_qr_01';
    // the attacker starts signed out
    const start = await n.fetch('/api/login/qrcode', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ xcx_openid: xcx }) });
    const sid = (await start.json()).session_id;
    // the lured victim's top-level visit, with the Lax cookie
    const lured = await n.fetch(`/api/login/status?session_id=${sid}`, { headers: { Cookie: bob } });
    assert.equal(lured.status, 403);
    // a confirm from another site
    let r = await n.fetch(`/api/login/confirm?session_id=${sid}&xcx_openid=${xcx}`,
      { method: 'POST', headers: { Origin: 'http://evil.example' } });
    assert.equal(r.status, 403);
    // the attacker's own poll and confirm are a visitor's: the single-login owner's account
    assert.equal((await n.fetch(`/api/login/status?session_id=${sid}`)).status, 200);
    r = await n.fetch(`/api/login/confirm?session_id=${sid}&xcx_openid=${xcx}`, { method: 'POST' });
    assert.equal(r.status, 200);
    assert.deepEqual(sql(n.dbPath, `SELECT owner_user_id FROM accounts WHERE xcx_openid = '${xcx}'`), ['1']);

    // a login started elsewhere belongs to its first poller: the victim
    const other = await fetch(`${sim.centerUrl}/api/login/qrcode`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ xcx_openid: 'web_attacker_qr_02' }) });
    const sid2 = (await other.json()).session_id;
    assert.equal((await n.fetch(`/api/login/status?session_id=${sid2}`, { headers: { Cookie: bob } })).status, 200);
    r = await n.fetch(`/api/login/confirm?session_id=${sid2}&xcx_openid=web_attacker_qr_02`, { method: 'POST' });
    assert.equal(r.status, 403);
    assert.deepEqual(sql(n.dbPath, "SELECT count(*) FROM accounts WHERE xcx_openid = 'web_attacker_qr_02'"), ['0']);
  });

  test('a disabled user\'s session is refused like a missing one, and ends', async () => {
    await addUsers(n.dbPath, [['erin', 'user']]);
    const c = await signIn(n, 'erin');
    sql(n.dbPath, "UPDATE node_users SET enabled = 0 WHERE username = 'erin'");
    const api = await n.fetch('/api/auth/me', { headers: { Cookie: c } });
    assert.equal(api.status, 401);
    assert.deepEqual(await api.json(), { detail: '请先登录节点账号' });
    sql(n.dbPath, "UPDATE node_users SET enabled = 1 WHERE username = 'erin'");
    // the session is gone: enabling the user again does not bring it back
    const page = await n.fetch('/batch_login', { headers: { Cookie: c } });
    assert.equal(page.status, 302);
    assert.equal(page.headers.get('location'), 'login?next=batch_login');
  });

  test('HSTS only on replies to requests that came over HTTPS', async () => {
    for (const p of ['/login', '/api/node/health', '/api/sec/x', '/nope.js']) {
      const tls = await n.fetch(p, { headers: { 'X-Forwarded-Proto': 'https' } });
      assert.equal(tls.headers.get('strict-transport-security'), 'max-age=31536000', p);
      const plain = await n.fetch(p);
      assert.equal(plain.headers.get('strict-transport-security'), null, p);
    }
  });
});

describe('with the center server down', () => {
  let n;
  before(async () => {
    const dead = await freePort();
    n = await startNode({ centerBase: `http://127.0.0.1:${dead}` });
    await addUsers(n.dbPath, [['alice', 'admin']]);
    const t = Math.floor(Date.now() / 1000);
    sql(n.dbPath, `UPDATE node_users SET api_token = '${TOKEN}' WHERE username = 'alice';
      INSERT INTO accounts (xcx_openid, openid, owner_user_id, userid, nickname, login_type, token, enabled,
                            created_at, updated_at, token_invalid_at, token_invalid_reason)
        VALUES ('xcx-secret-device-0001', '', 1, 'u1', 'n', 'qq', 'tk', 1, ${t}, ${t}, 0, '');`);
  });
  after(async () => { await n?.stop(); });

  test('a 502 tells the caller neither the upstream URL nor the device number; the log keeps them', async () => {
    for (const p of ['/api/anything?x=1', '/api/login/qrcode', '/api/search/other']) {
      const r = await n.fetch(p, { headers: { Authorization: `Bearer ${TOKEN}` } });
      assert.equal(r.status, 502, p);
      assert.deepEqual(await r.json(), { detail: '总服务器不可达' }, p);
    }
    await n.waitForLog(/\[search\] 总服务器不可达: .*xcx_openid=xcx-secret-device-0001/);
    await n.waitForLog(/\[node\] 总服务器不可达: GET http:\/\/127\.0\.0\.1:\d+\/api\/anything\?x=1/);
  });

  test('the node\'s own 301s are relative', async () => {
    for (const [p, loc, to] of [['/api', './api/', '/vorn/api/'], ['/api/login?x=1', './login/?x=1', '/vorn/api/login/'],
      ['/a/../lookuser?q=2', './lookuser?q=2', '/vorn/lookuser'],
      ['/api//node/./health', '../../../api/node/health', '/vorn/api/node/health']]) {
      const reply = await rawExchange(n.port, `GET ${p} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
      assert.match(reply, /^HTTP\/1\.1 301 /, p);
      assert.equal(/\r\nLocation: (.*)\r\n/.exec(reply)[1], loc, p);
      // as the browser resolves it under the proxy's sub-path
      assert.equal(new URL(loc, `http://h/vorn${p}`).pathname, to, p);
    }
  });
});
