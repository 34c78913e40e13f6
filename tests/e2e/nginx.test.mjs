// The node behind Debian's nginx under /vorn/, configured from the example
// the package ships: the search API with an API token, sign-in, and the
// login throttle keyed by the address nginx forwards.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startNode, startSim, startSimOnPowerPort, sql, runBin } from './lib/harness.mjs';
import { startNginx } from './lib/nginx.mjs';

const POWER_PORT = Number(process.env.VORN_POWER_PORT || 15599);
const TOKEN = 'tok-nginx-0123456789abcdef';

// One request to nginx from a chosen loopback source address.
function request(port, { method = 'GET', path, headers = {}, body, from = '127.0.0.1' }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, localAddress: from }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let json = null;
        try { json = JSON.parse(text); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

describe('behind nginx under /vorn/', () => {
  let sim;
  let node;
  let nginx;
  const signIn = (username, password, from) => {
    const origin = `http://127.0.0.1:${nginx.port}`;
    return request(nginx.port, {
      method: 'POST', path: '/vorn/api/auth/login', from,
      headers: { 'Content-Type': 'application/json', Origin: origin, 'X-Forwarded-For': '203.0.113.9' },
      body: JSON.stringify({ username, password }),
    });
  };

  before(async () => {
    sim = await startSimOnPowerPort({ powerPort: POWER_PORT });
    node = await startNode({ centerBase: sim.centerUrl, args: ['-cookie-path', '/vorn'] });
    const r = await runBin(['adduser', 'alice', 'Passw0rd', '-db', node.dbPath]);
    assert.equal(r.code, 0, r.stderr);
    const t = Math.floor(Date.now() / 1000);
    sql(node.dbPath, `
      UPDATE node_users SET api_token = '${TOKEN}' WHERE username = 'alice';
      INSERT INTO accounts (xcx_openid, openid, owner_user_id, userid, nickname, login_type, token, enabled,
                            created_at, updated_at, token_invalid_at, token_invalid_reason)
        VALUES ('xcx-n1', '', 1, 'u1', 'n', 'qq', 'tk', 1, ${t}, ${t}, 0, '');`);
    nginx = await startNginx(node.port);
  });
  after(async () => {
    await nginx?.stop();
    await node?.stop();
    await sim?.close();
  });

  test('the search API with an API token, under the prefix', async () => {
    sim.reset();
    const r = await request(nginx.port, {
      path: '/vorn/searchherobyadcode?adcode=110000', headers: { Authorization: `Bearer ${TOKEN}` },
    });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.headers['x-ranklist-account'], 'xcx-n1');
    assert.equal(r.headers['x-ranklist-quota-used'], '1');
    assert.equal(r.headers['x-node-user'], 'alice');
    const [seen] = sim.requests({ server: 'power', path: '/searchherobyadcode' });
    assert.ok(seen, 'the power service got the call');
    assert.equal(seen.headers.authorization, undefined, 'the caller\'s token is not passed on');

    const bad = await request(nginx.port, { path: '/vorn/searchherobyadcode', headers: { Authorization: 'Bearer wrong' } });
    assert.equal(bad.status, 401);
    assert.equal(bad.json.detail, '接口凭证无效或已被重置');
  });

  test('HSTS on every reply through the example, the node\'s own and nginx\'s redirect', async () => {
    for (const p of ['/vorn', '/vorn/', '/vorn/login', '/vorn/api/node/health', '/vorn/nope.js', '/vorn/api']) {
      const r = await request(nginx.port, { path: p });
      assert.equal(r.headers['strict-transport-security'], 'max-age=31536000', `${p} ${r.status}`);
    }
    // the node's own 301 stays under the prefix
    const r = await request(nginx.port, { path: '/vorn/api?x=1' });
    assert.equal(r.status, 301);
    assert.equal(new URL(r.headers.location, 'https://h/vorn/api?x=1').pathname, '/vorn/api/');
  });

  test('redirects stay under the prefix; /vorn alone gets its slash', async () => {
    let r = await request(nginx.port, { path: '/vorn' });
    assert.equal(r.status, 301);
    assert.match(r.headers.location, /\/vorn\/$/);
    r = await request(nginx.port, { path: '/vorn/' });
    assert.equal(r.status, 302);
    assert.equal(r.headers.location, 'single_login');
    r = await request(nginx.port, { path: '/vorn/batch_login' });
    assert.equal(r.status, 302);
    assert.ok(!r.headers.location.startsWith('/'), `relative: ${r.headers.location}`);
  });

  test('sign-in through nginx: Origin matches the forwarded Host, cookie under /vorn, marked Secure', async () => {
    const r = await signIn('alice', 'Passw0rd', '127.0.0.5');
    assert.equal(r.status, 200, r.text);
    const cookie = [].concat(r.headers['set-cookie'] ?? []).find((c) => c.startsWith('vorn_sid='));
    assert.ok(cookie, 'a session cookie');
    assert.match(cookie, /; Path=\/vorn(;|$)/);
    assert.match(cookie, /; Secure/);
    await node.waitForLog(/\[auth\] 登录成功 user=alice\(id=1\) role=admin ip=127\.0\.0\.5$/);
  });

  test('the throttle counts the address nginx forwards, not a header the client made up', async () => {
    // 20 failures from one client lock that address (unknown names: no
    // per-name lock, no hashing).
    for (let i = 0; i < 20; i++) {
      const r = await signIn(`nobody${i}`, 'Wrong-pass1', '127.0.0.3');
      assert.equal(r.status, 401);
      assert.equal(r.json.detail, '用户名或口令错误');
    }
    await node.waitForLog(/\[auth\] 登录失败 user=nobody0 ip=127\.0\.0\.3: /);
    let r = await signIn('alice', 'Passw0rd', '127.0.0.3');
    assert.equal(r.status, 401);
    assert.match(r.json.detail, /^失败次数过多，请 \d+ 分钟后再试$/);
    // another client, same made-up X-Forwarded-For, is not locked
    r = await signIn('alice', 'Passw0rd', '127.0.0.4');
    assert.equal(r.status, 200, r.text);
    assert.ok(!node.stdout().includes('203.0.113.9'), 'the client\'s own X-Forwarded-For never reaches the node');
  });
});
