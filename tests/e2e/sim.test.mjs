// Self-test of the upstream simulator (tools/upstream-sim), in process.
import { test, describe, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { start, parseArgs } from '../../tools/upstream-sim/sim.js';

const SIM_PATH = fileURLToPath(new URL('../../tools/upstream-sim/sim.js', import.meta.url));
const KEY = 'test-key';

let sim;

async function call(base, method, path, { body, headers = {}, redirect = 'follow' } = {}) {
  const init = { method, headers: { ...headers }, redirect };
  if (body !== undefined) {
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
    if (!Object.keys(init.headers).some((h) => h.toLowerCase() === 'content-type')) init.headers['Content-Type'] = 'application/json';
  }
  const res = await fetch(base + path, init);
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, headers: res.headers, text, json };
}
const center = (method, path, opts) => call(sim.centerUrl, method, path, opts);
const power = (method, path, opts) => call(sim.powerUrl, method, path, opts);
const bearer = (token) => ({ Authorization: 'Bearer ' + token });

// Drives a QR login to success and confirms it; returns the login data.
async function qrLogin(xcx, kind = 'qrcode') {
  const qr = await center('POST', `/api/login/${kind}`, { body: { xcx_openid: xcx } });
  const sid = qr.json.session_id;
  let st;
  do st = await center('GET', `/api/login/status?session_id=${sid}`);
  while (st.json.status !== 'success');
  await center('POST', `/api/login/confirm?session_id=${sid}&xcx_openid=${xcx}`);
  return { sid, data: st.json.data, qr: qr.json };
}

// key null sends no X-Service-Key header at all.
async function saveLogin(data, key = KEY) {
  const headers = key === null ? {} : { 'X-Service-Key': key };
  return center('POST', '/api/user/save-login-user', { body: data, headers });
}

before(async () => {
  sim = await start({ serviceKey: KEY });
});
after(() => sim.close());
beforeEach(() => center('POST', '/__sim/reset'));

describe('center login', () => {
  test('QR login goes waiting, scanned, success with complete data, and stays success', async () => {
    const qr = await center('POST', '/api/login/qrcode', { body: { xcx_openid: 'web_qr1' } });
    assert.equal(qr.status, 200);
    const png = Buffer.from(qr.json.qr_image, 'base64');
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    const sid = qr.json.session_id;
    const seen = [];
    for (let i = 0; i < 4; i++) seen.push((await center('GET', `/api/login/status?session_id=${sid}`)).json);
    assert.deepEqual(seen.map((s) => s.status), ['waiting', 'scanned', 'success', 'success']);
    const data = seen[2].data;
    for (const k of ['openid', 'userid', 'token', 'msdktoken', 'nickname', 'user_key']) assert.equal(typeof data[k], 'string', k);
    assert.ok(data.openid && data.userid && data.token);
    assert.equal(data.login_type, 'qq');
    assert.equal(data.xcx_openid, 'web_qr1');
    assert.ok(Number.isInteger(data.expires_in));
    assert.equal(data.roles.filter((r) => r.is_main_role === true).length, 1);
    for (const r of data.roles) for (const k of ['game_openid', 'game_roleid', 'game_areaid', 'game_serverid']) assert.ok(k in r, k);
    assert.deepEqual(seen[3].data, data, 'later polls repeat the same login data');
  });

  test('WeChat QR code is a data URL and logs in as wx', async () => {
    const { data, qr } = await qrLogin('web_wx1', 'wx-qrcode');
    assert.match(qr.qr_image, /^data:image\/png;base64,iVBORw0KGgo/);
    assert.equal(data.login_type, 'wx');
  });

  test('status and confirm of unknown or unfinished sessions', async () => {
    const unknown = await center('GET', '/api/login/status?session_id=nope');
    assert.equal(unknown.json.status, 'expired');
    assert.equal((await center('GET', '/api/login/status')).status, 400);
    assert.equal((await center('POST', '/api/login/confirm?session_id=nope')).status, 404);
    const qr = await center('POST', '/api/login/qrcode', { body: { xcx_openid: 'web_early' } });
    assert.equal((await center('POST', `/api/login/confirm?session_id=${qr.json.session_id}`)).status, 409);
    assert.equal((await center('GET', '/api/login/qrcode')).status, 405);
  });

  test('expiring sessions by hand: the named one, or every unfinished one; success stays', async () => {
    const a = (await center('POST', '/api/login/qrcode', { body: { xcx_openid: 'web_ea' } })).json.session_id;
    const b = (await center('POST', '/api/login/wx-qrcode', { body: { xcx_openid: 'web_eb' } })).json.session_id;
    const { sid: done } = await qrLogin('web_ec');
    const one = await center('POST', '/__sim/sessions/expire', { body: { session_id: a } });
    assert.deepEqual(one.json.expired, [a]);
    const poll = async (id) => (await center('GET', `/api/login/status?session_id=${id}`)).json.status;
    assert.equal(await poll(a), 'expired');
    assert.equal(await poll(a), 'expired', 'expiry sticks across polls');
    assert.equal(await poll(b), 'waiting');
    assert.deepEqual(sim.expireSessions(), [b]);
    assert.equal(await poll(b), 'expired');
    assert.equal(await poll(done), 'success');
  });

  test('phone code: validation, wrong code, then success also seen by status polls', async () => {
    assert.equal((await center('POST', '/api/login/phone/send-code', { body: { phone: '2345', xcx_openid: 'web_ph' } })).status, 400);
    const sent = await center('POST', '/api/login/phone/send-code', { body: { phone: '13800001234', xcx_openid: 'web_ph' } });
    assert.equal(sent.status, 200);
    const sid = sent.json.session_id;
    const wrong = await center('POST', '/api/login/phone/verify-code', { body: { session_id: sid, code: '000000' } });
    assert.equal(wrong.json.status, 'error');
    const ok = await center('POST', '/api/login/phone/verify-code', { body: { session_id: sid, code: '123456' } });
    assert.equal(ok.json.status, 'success');
    const st = await center('GET', `/api/login/status?session_id=${sid}`);
    assert.equal(st.json.status, 'success');
    assert.equal(st.json.data.login_type, 'phone');
    assert.equal(st.json.data.xcx_openid, 'web_ph');
  });

  test('save-login-user checks X-Service-Key', async () => {
    const { data } = await qrLogin('web_key');
    for (const [key, status] of [[null, 401], ['', 401], ['wrong', 403], [KEY + 'x', 403]]) {
      assert.equal((await saveLogin(data, key)).status, status, `key ${JSON.stringify(key)}`);
    }
    assert.equal((await saveLogin({ nickname: 'x' })).status, 400, 'missing openid/userid/token');
    assert.equal((await saveLogin(data)).status, 200);
  });

  test('save-login-user creates once, rotates the access token, and token-by-xcx follows it', async () => {
    assert.equal((await center('GET', '/api/login/token-by-xcx?xcx_openid=web_s1')).json.access_token, undefined);
    const { data } = await qrLogin('web_s1');
    const first = (await saveLogin(data)).json;
    assert.equal(first.created, true);
    assert.match(first.access_token, /^at_/);
    assert.equal(first.nickname, data.nickname);
    assert.equal(first.login_type, 'qq');
    const second = (await saveLogin(data)).json;
    assert.equal(second.created, false);
    assert.notEqual(second.access_token, first.access_token);
    const byXcx = (await center('GET', '/api/login/token-by-xcx?xcx_openid=web_s1')).json;
    assert.equal(byXcx.access_token, second.access_token);
    assert.equal(byXcx.token_expired, false);
    assert.equal((await center('GET', '/api/user/profile', { headers: bearer(first.access_token) })).status, 401);
    const prof = await center('GET', '/api/user/profile', { headers: bearer(second.access_token) });
    assert.equal(prof.status, 200);
    assert.equal(prof.json.access_token, second.access_token);
    assert.deepEqual(prof.json.roles, data.roles);
  });
});

describe('center account data', () => {
  let token;
  let roles;
  beforeEach(async () => {
    const [acc] = (await center('POST', '/__sim/accounts', { body: { xcx_openid: 'web_data', currency: 250 } })).json.accounts;
    token = acc.access_token;
    roles = acc.roles;
  });

  test('every data path refuses a missing or unknown token', async () => {
    for (const [method, path] of [
      ['GET', '/api/user/profile'],
      ['GET', '/api/user/role-card'],
      ['GET', '/api/user/reward-logs'],
      ['GET', '/api/shop/list'],
      ['POST', '/api/shop/exchange'],
    ]) {
      assert.equal((await center(method, path)).status, 401, `${path} without token`);
      assert.equal((await center(method, path, { headers: bearer('at_bogus') })).status, 401, `${path} bad token`);
    }
  });

  test('role card defaults to the main role and refuses foreign roles', async () => {
    const main = roles.find((r) => r.is_main_role);
    const card = await center('GET', '/api/user/role-card', { headers: bearer(token) });
    assert.equal(card.json.role_name, main.role_name);
    assert.ok(card.json.battle_list.length > 0);
    const other = roles.find((r) => !r.is_main_role);
    const chosen = await center('GET', `/api/user/role-card?game_roleid=${other.game_roleid}`, { headers: bearer(token) });
    assert.equal(chosen.json.role_name, other.role_name);
    assert.equal((await center('GET', '/api/user/role-card?game_roleid=1', { headers: bearer(token) })).status, 404);
  });

  test('reward logs have more than five entries and a sign count', async () => {
    const r = (await center('GET', '/api/user/reward-logs', { headers: bearer(token) })).json;
    assert.ok(r.logs.length > 5);
    assert.ok(Number.isInteger(r.auto_sign_count));
  });

  test('exchange spends coins, honours the weekly limit and refuses what cannot be paid', async () => {
    const rid = roles[0].game_roleid;
    const shop = (await center('GET', `/api/shop/list?game_roleid=${rid}`, { headers: bearer(token) })).json;
    assert.equal(shop.user_currency_cnt, 250);
    const weekly = shop.groups.find((g) => g.group_key === '2').gifts[0];
    const ex = (body) => center('POST', '/api/shop/exchange', { body, headers: bearer(token) });
    const cases = [
      [{ exchange_pos: weekly.exchange_pos, game_roleid: rid }, true, 250 - weekly.currency],
      [{ exchange_pos: weekly.exchange_pos, game_roleid: rid }, false, 250 - weekly.currency],
      [{ exchange_pos: 14, game_roleid: rid }, false, 250 - weekly.currency],
      [{ exchange_pos: 999, game_roleid: rid }, false, 250 - weekly.currency],
      [{ exchange_pos: 1, game_roleid: null }, false, 250 - weekly.currency],
    ];
    for (const [body, success, left] of cases) {
      const r = await ex(body);
      assert.equal(r.json.success, success, JSON.stringify(body));
      assert.equal(typeof r.json.message, 'string');
      const now = (await center('GET', `/api/shop/list?game_roleid=${rid}`, { headers: bearer(token) })).json;
      assert.equal(now.user_currency_cnt, left, JSON.stringify(body));
    }
  });
});

describe('power service and unusable accounts', () => {
  test('a search answers with the device number it was given, from query or JSON body', async () => {
    const q = await power('GET', '/searchherobyadcode?xcx_openid=web_p1&hero_id=105&adcode=440300');
    assert.equal(q.status, 200);
    assert.equal(q.json.xcx_openid, 'web_p1');
    assert.equal(q.json.data.hero_id, '105');
    const b = await power('POST', '/searchrolenameinfo', { body: { xcx_openid: 'web_p2', role_name: '晚舟' } });
    assert.equal(b.json.xcx_openid, 'web_p2');
    assert.equal(b.json.data.role_name, '晚舟');
    assert.equal((await power('GET', '/searchherobyadcode')).status, 503, 'no device number');
    assert.equal((await power('GET', '/api/login/status')).status, 404, 'center paths are not on the power port');
  });

  test('expired device numbers answer with the phrases a node recognises, until cleared', async () => {
    const table = [
      ['expired', 503, '该用户的营地Token已过期'],
      ['not_found', 404, '未找到 xcx_openid'],
      ['random_expired', 503, '随机选取的营地Token已过期'],
      ['none_available', 503, '暂无可用的营地Token'],
    ];
    for (const [reason, status, phrase] of table) {
      const xcx = 'web_' + reason;
      assert.equal((await center('POST', '/__sim/expired', { body: { xcx_openid: [xcx], reason } })).status, 200);
      for (const path of ['/searchherobyadcode', '/searchrolenameinfo']) {
        const r = await power('GET', `${path}?xcx_openid=${xcx}`);
        assert.equal(r.status, status, `${reason} ${path}`);
        assert.ok(r.json.detail.includes(phrase), r.json.detail);
      }
    }
    assert.equal((await power('GET', '/searchherobyadcode?xcx_openid=web_other')).status, 200, 'others unaffected');
    await center('DELETE', '/__sim/expired?xcx_openid=web_expired');
    assert.equal((await power('GET', '/searchherobyadcode?xcx_openid=web_expired')).status, 200);
    assert.equal((await power('GET', '/searchherobyadcode?xcx_openid=web_not_found')).status, 404);
    assert.equal((await center('POST', '/__sim/expired', { body: { xcx_openid: 'x', reason: 'bogus' } })).status, 400);
  });

  test('an expired device number also expires its login at the center', async () => {
    const [acc] = (await center('POST', '/__sim/accounts', { body: { xcx_openid: 'web_exp' } })).json.accounts;
    await center('POST', '/__sim/expired', { body: { xcx_openid: 'web_exp', status: 501, detail: '该用户的营地Token已过期（测试）' } });
    const tb = (await center('GET', '/api/login/token-by-xcx?xcx_openid=web_exp')).json;
    assert.equal(tb.access_token, acc.access_token);
    assert.equal(tb.token_expired, true);
    assert.equal((await center('GET', '/api/user/profile', { headers: bearer(acc.access_token) })).status, 401);
    const p = await power('GET', '/searchherobyadcode?xcx_openid=web_exp');
    assert.equal(p.status, 501);
    assert.equal(p.json.detail, '该用户的营地Token已过期（测试）');
  });

  test('strict mode refuses device numbers the center does not know', async () => {
    await center('POST', '/__sim/config', { body: { strictXcx: true } });
    await center('POST', '/__sim/accounts', { body: { xcx_openid: 'web_known' } });
    assert.equal((await power('GET', '/searchherobyadcode?xcx_openid=web_known')).status, 200);
    const r = await power('GET', '/searchherobyadcode?xcx_openid=web_unknown');
    assert.equal(r.status, 404);
    assert.ok(r.json.detail.includes('未找到 xcx_openid'));
  });
});

describe('scripted replies', () => {
  const script = (s) => center('POST', '/__sim/scripts', { body: s });

  test('status, headers and body are replied as scripted, only N times, then the real handler', async () => {
    await script({ server: 'center', method: 'GET', path: '/api/user/profile', status: 418, headers: { 'X-Custom': 'yes' }, body: { detail: 'teapot' }, times: 2 });
    for (let i = 0; i < 2; i++) {
      const r = await center('GET', '/api/user/profile');
      assert.equal(r.status, 418);
      assert.equal(r.headers.get('x-custom'), 'yes');
      assert.deepEqual(r.json, { detail: 'teapot' });
    }
    assert.equal((await center('GET', '/api/user/profile')).status, 401);
    const [s] = (await center('GET', '/__sim/scripts')).json.scripts;
    assert.equal(s.hits, 2);
    assert.equal(s.remaining, 0);
  });

  test('matching by server, method, query and body; the newest script wins', async () => {
    await script([
      { server: 'power', path: '/searchherobyadcode', status: 503, body: { detail: '随机选取的营地Token已过期' } },
      { server: 'power', path: '/searchherobyadcode', query: { xcx_openid: 'web_b' }, status: 202, body: 'plain text' },
      { server: 'center', method: 'POST', path: '/api/sim/*', bodyIncludes: 'needle', status: 299 },
    ]);
    assert.equal((await power('GET', '/searchherobyadcode?xcx_openid=web_a')).status, 503);
    const b = await power('GET', '/searchherobyadcode?xcx_openid=web_b');
    assert.equal(b.status, 202);
    assert.equal(b.text, 'plain text');
    assert.match(b.headers.get('content-type'), /^text\/plain/);
    assert.equal((await center('POST', '/api/sim/echo', { body: { x: 'needle' } })).status, 299);
    assert.equal((await center('POST', '/api/sim/echo', { body: { x: 'hay' } })).status, 200);
    assert.equal((await center('GET', '/api/sim/echo?needle')).status, 200, 'method must match');
    assert.equal((await power('POST', '/api/sim/echo', { body: 'needle' })).status, 200, 'server must match');
    assert.equal((await center('GET', '/searchherobyadcode?xcx_openid=web_b')).status, 404, 'power scripts stay on power');
  });

  test('delay holds the reply back', async () => {
    await script({ path: '/api/login/status', delay: 300, body: { status: 'waiting' } });
    const t0 = Date.now();
    const r = await center('GET', '/api/login/status?session_id=x');
    assert.ok(Date.now() - t0 >= 280, `took ${Date.now() - t0} ms`);
    assert.equal(r.json.status, 'waiting');
  });

  test('abort drops the connection before or during the reply', async () => {
    await script([
      { path: '/api/sim/cut-head', abort: 'headers' },
      { path: '/api/sim/cut-body', abort: 'body', body: 'x'.repeat(1000) },
    ]);
    await assert.rejects(center('GET', '/api/sim/cut-head'));
    await assert.rejects(center('GET', '/api/sim/cut-body'));
  });

  test('malformed scripts are refused with the reason', async () => {
    for (const bad of [{ status: 200 }, { path: 'no-slash' }, { path: '/x', status: 99 }, { path: '/x', server: 'mars' }, { path: '/x', times: 0 }, { path: '/x', stauts: 201 }]) {
      const r = await script(bad);
      assert.equal(r.status, 400, JSON.stringify(bad));
      assert.equal(typeof r.json.detail, 'string');
    }
    assert.equal((await center('POST', '/__sim/scripts', { body: '{oops' })).status, 400);
  });
});

describe('request log', () => {
  test('records both ports with method, path, query, headers and body; not the control API', async () => {
    await center('POST', '/api/user/save-login-user?b=2&a=1&a=3', { body: '{"k":"v"}', headers: { 'X-Service-Key': 'k1' } });
    await power('GET', '/searchrolenameinfo?xcx_openid=web_l');
    const all = (await center('GET', '/__sim/requests')).json.requests;
    assert.equal(all.length, 2);
    const [c, p] = all;
    assert.equal(c.server, 'center');
    assert.equal(c.method, 'POST');
    assert.equal(c.path, '/api/user/save-login-user');
    assert.equal(c.rawQuery, 'b=2&a=1&a=3');
    assert.deepEqual(c.queryAll, { b: ['2'], a: ['1', '3'] });
    assert.equal(c.headers['x-service-key'], 'k1');
    assert.ok(c.rawHeaders.some(([k, v]) => k === 'X-Service-Key' && v === 'k1'));
    assert.equal(c.body, '{"k":"v"}');
    assert.equal(c.status, 403);
    assert.equal(p.server, 'power');
    assert.equal(p.rawQuery, 'xcx_openid=web_l');
    assert.equal(p.status, 200);
    const onlyPower = (await center('GET', `/__sim/requests?server=power&since=${c.seq}`)).json.requests;
    assert.deepEqual(onlyPower.map((e) => e.seq), [p.seq]);
    await center('DELETE', '/__sim/requests');
    assert.equal((await center('GET', '/__sim/requests')).json.count, 0);
  });

  test('waits for requests that have not arrived yet', async () => {
    const pending = center('GET', '/__sim/requests?path=/searchherobyadcode&min=1&timeout=3000');
    setTimeout(() => power('GET', '/searchherobyadcode?xcx_openid=late'), 100);
    const r = (await pending).json;
    assert.equal(r.count, 1);
    assert.equal(r.requests[0].query.xcx_openid, 'late');
  });

  test('reset forgets scripts, expiries, accounts and log', async () => {
    await center('POST', '/__sim/scripts', { body: { path: '/api/sim/echo', status: 500 } });
    await center('POST', '/__sim/expired', { body: { xcx_openid: 'web_r' } });
    await center('POST', '/__sim/accounts', { body: { xcx_openid: 'web_r' } });
    await center('POST', '/__sim/config', { body: { loginPolls: { waiting: 0, scanned: 0 } } });
    await center('POST', '/__sim/reset');
    assert.equal((await center('GET', '/api/sim/echo')).status, 200);
    assert.equal((await power('GET', '/searchherobyadcode?xcx_openid=web_r')).status, 200);
    assert.equal((await center('GET', '/api/login/token-by-xcx?xcx_openid=web_r')).json.found, false);
    assert.deepEqual((await center('GET', '/__sim/config')).json.config.loginPolls, { waiting: 1, scanned: 1 });
    assert.equal((await center('GET', '/__sim/requests')).json.count, 3);
  });
});

describe('relay probes', () => {
  test('echo returns the request with escapes and raw query intact', async () => {
    const r = await center('PUT', '/api/sim/echo/a%2Fb%3Fc?z=1&y=%20', { body: 'hello', headers: { 'Content-Type': 'text/plain', 'X-Trace': 't1' } });
    assert.equal(r.json.method, 'PUT');
    assert.equal(r.json.path, '/api/sim/echo/a%2Fb%3Fc');
    assert.equal(r.json.rawQuery, 'z=1&y=%20');
    assert.equal(r.json.headers['x-trace'], 't1');
    assert.equal(r.json.body, 'hello');
    assert.equal(r.json.bodyBytes, 5);
  });

  test('redirects end at the target; 307 keeps method and body', async () => {
    const hop = await center('GET', '/api/sim/redirect?status=301&to=/api/sim/echo/x', { redirect: 'manual' });
    assert.equal(hop.status, 301);
    assert.equal(hop.headers.get('location'), sim.centerUrl + '/api/sim/echo/x');
    const rel = await center('GET', '/api/sim/redirect?relative=1', { redirect: 'manual' });
    assert.equal(rel.headers.get('location'), '/api/sim/echo');
    const chain = await center('POST', '/api/sim/redirect?status=307&hops=3&to=/api/sim/echo/end', { body: { n: 1 } });
    assert.equal(chain.json.path, '/api/sim/echo/end');
    assert.equal(chain.json.method, 'POST');
    assert.equal(chain.json.body, '{"n":1}');
    assert.equal((await center('GET', '/__sim/requests?path=/api/sim/redirect')).json.count, 5);
    const away = await center('GET', '/api/sim/redirect?to=//elsewhere.example/', { redirect: 'manual' });
    assert.equal(away.headers.get('location'), sim.centerUrl + '/api/sim/echo');
  });

  test('a client that leaves a slow stream is recorded as aborted', async () => {
    await new Promise((resolve, reject) => {
      const req = http.get(sim.centerUrl + '/api/sim/stream?chunks=20&interval=100', (res) => {
        res.once('data', () => {
          req.destroy();
          resolve();
        });
      });
      req.on('error', (e) => (e.code === 'ECONNRESET' ? null : reject(e)));
    });
    const r = (await center('GET', '/__sim/requests?path=/api/sim/stream&aborted=1&min=1&timeout=3000')).json;
    assert.equal(r.count, 1);
    const e = r.requests[0];
    assert.equal(e.finished, false);
    assert.ok(e.closedAt >= e.t);
    assert.ok(e.chunksSent >= 1 && e.chunksSent < 20, `chunks sent ${e.chunksSent}`);
  });

  test('a completed stream and a big body arrive whole', async () => {
    const s = await power('GET', '/api/sim/stream?chunks=3&interval=10');
    assert.equal(s.text, 'chunk 1/3\nchunk 2/3\nchunk 3/3\n');
    for (const q of ['bytes=1000000', 'bytes=1000000&chunked=1&chunk=4096']) {
      const b = await fetch(sim.centerUrl + '/api/sim/big?' + q);
      const buf = Buffer.from(await b.arrayBuffer());
      assert.equal(buf.length, 1000000, q);
      assert.equal(buf.subarray(999984).toString(), '0123456789abcdef');
    }
  });

  test('sink counts and hashes bodies beyond the kept bytes', async () => {
    await center('POST', '/__sim/config', { body: { bodyCap: 10 } });
    const body = 'y'.repeat(5000);
    const r = await center('POST', '/api/sim/sink', { body, headers: { 'Content-Type': 'text/plain' } });
    assert.equal(r.json.bytes, 5000);
    const [e] = (await center('GET', '/__sim/requests?path=/api/sim/sink')).json.requests;
    assert.equal(e.body, 'y'.repeat(10));
    assert.equal(e.bodyTruncated, true);
    assert.equal(e.bodySha256, r.json.sha256);
  });

  test('gzip only for callers that accept it; fixed statuses', async () => {
    const raw = (enc) =>
      new Promise((resolve, reject) => {
        const headers = enc ? { 'Accept-Encoding': enc } : {};
        http.get(sim.centerUrl + '/api/sim/gzip', { headers }, (res) => {
          res.resume();
          resolve(res.headers['content-encoding']);
        }).on('error', reject);
      });
    assert.equal(await raw('gzip, br'), 'gzip');
    assert.equal(await raw(null), undefined);
    const st = await center('GET', '/api/sim/status/503');
    assert.equal(st.status, 503);
    assert.equal(st.headers.get('x-sim-status'), '503');
  });
});

describe('chaos', () => {
  afterEach(() => sim.chaos(null));

  // One raw request: the head and body bytes that came, how many reads they
  // took, and whether the connection was reset.
  function raw(base, path) {
    const { port } = new URL(base);
    return new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1');
      const parts = [];
      let reset = false;
      c.on('data', (d) => parts.push(d));
      c.on('error', () => { reset = true; });
      c.on('close', () => {
        const data = Buffer.concat(parts);
        const at = data.indexOf('\r\n\r\n');
        const head = (at < 0 ? data : data.subarray(0, at)).toString('latin1');
        resolve({ head, body: at < 0 ? Buffer.alloc(0) : data.subarray(at + 4), reads: parts.length, reset });
      });
      c.write(`GET ${path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
    });
  }
  const statusOf = (r) => Number(/^HTTP\/1\.1 (\d{3})/.exec(r.head)?.[1] ?? 0);
  const lengthOf = (r) => Number(/content-length: (\d+)/i.exec(r.head)?.[1] ?? -1);
  const search = '/searchherobyadcode?xcx_openid=c1';

  test('each fault, alone at rate 1, has its own shape', async () => {
    sim.chaos({ resetHead: 1 });
    let r = await raw(sim.powerUrl, search);
    assert.deepEqual([r.head, r.reset], ['', true]);

    sim.chaos({ resetBody: 1 });
    r = await raw(sim.powerUrl, search);
    assert.equal(statusOf(r), 200);
    assert.ok(r.reset && r.body.length < lengthOf(r), `${r.body.length} of ${lengthOf(r)} bytes`);

    sim.chaos({ status5xx: 1, seed: 5 });
    const seen = new Set();
    for (let i = 0; i < 20; i++) {
      const x = await power('GET', search);
      assert.deepEqual(x.json, { detail: `sim chaos ${x.status}` });
      assert.equal(x.headers.get('x-sim-chaos'), 'status5xx');
      seen.add(x.status);
    }
    assert.deepEqual([...seen].sort(), [500, 502, 503, 504]);

    sim.chaos({ trickle: 1, trickleMs: 200 });
    r = await raw(sim.powerUrl, search);
    assert.equal(r.body.length, lengthOf(r));
    assert.ok(r.reads >= 5, `${r.reads} reads`);

    sim.chaos({ latency: 1, latencyMs: 300 });
    const t0 = Date.now();
    const x = await power('GET', search);
    assert.equal(x.status, 200);
    assert.ok(Date.now() - t0 >= 140, `took ${Date.now() - t0} ms`);

    // Token-expired answers only where a metered call is made.
    sim.chaos({ tokenExpired: 1 });
    const exp = await power('GET', search);
    assert.deepEqual([exp.status, exp.json], [503, { detail: '该用户的营地Token已过期' }]);
    assert.equal((await center('GET', '/api/sim/echo')).status, 200);
    assert.deepEqual(sim.chaosView().injected.tokenExpired, 1);
  });

  test('the same seed replays the same faults; servers can be left out', async () => {
    const rates = { latency: 0.1, latencyMs: 1, resetHead: 0.1, status5xx: 0.2, trickle: 0.1, trickleMs: 1, tokenExpired: 0.2 };
    const sequence = async () => {
      const out = [];
      for (let i = 0; i < 40; i++) {
        const r = await raw(sim.powerUrl, search);
        out.push(r.reset ? 'reset' : /x-sim-chaos: (\w+)/i.exec(r.head)?.[1] ?? '-');
      }
      return out.join(' ');
    };
    sim.chaos({ seed: 11, ...rates });
    const first = await sequence();
    sim.chaos({ seed: 11, ...rates });
    assert.equal(await sequence(), first);
    sim.chaos({ seed: 12, ...rates });
    assert.notEqual(await sequence(), first);

    sim.chaos({ seed: 11, ...rates, servers: ['center'] });
    assert.equal(await sequence(), Array(40).fill('-').join(' '));
  });

  test('the control API turns it on, shows what it injected, and refuses bad settings', async () => {
    let r = await center('POST', '/__sim/chaos', { body: { status5xx: 1 } });
    assert.equal(r.status, 200);
    await power('GET', search);
    r = await center('GET', '/__sim/chaos');
    assert.equal(r.json.chaos.status5xx, 1);
    assert.equal(r.json.injected.status5xx, 1);
    for (const bad of [{ status5xx: 2 }, { latency: 0.6, resetHead: 0.6 }, { seed: -1 }, { servers: ['mars'] }, { stauts5xx: 0.1 }, { trickleMs: 'x' }]) {
      r = await center('POST', '/__sim/chaos', { body: bad });
      assert.equal(r.status, 400, JSON.stringify(bad));
      assert.match(r.json.detail, /chaos/);
    }
    r = await center('DELETE', '/__sim/chaos');
    assert.equal(r.json.chaos, null);
    assert.equal((await power('GET', search)).status, 200);
    // A reset goes back to the start options: none here.
    sim.chaos({ status5xx: 1 });
    sim.reset();
    assert.equal((await power('GET', search)).status, 200);
  });

  test('command-line flags', () => {
    assert.deepEqual(parseArgs(['--chaos-seed', '7', '--chaos-5xx=0.1', '--chaos-latency', '.05', '--chaos-latency-ms', '800', '--chaos-servers', 'power']).chaos,
      { seed: 7, status5xx: 0.1, latency: 0.05, latencyMs: 800, servers: ['power'] });
    for (const args of [['--chaos-5xx', '2'], ['--chaos-trickle', 'x'], ['--chaos-seed', '-1']]) assert.throws(() => parseArgs(args), /--chaos/);
  });
});

describe('command line', () => {
  test('prints its URLs as one JSON line, serves, and exits 0 on SIGTERM', async () => {
    const child = spawn(process.execPath, [SIM_PATH, '--center-port', '0', '--power-port=0', '--service-key', 'cli-key'], { stdio: ['ignore', 'pipe', 'pipe'] });
    const [line] = await once(child.stdout, 'data');
    const urls = JSON.parse(String(line).trim());
    assert.match(urls.center, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.match(urls.power, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal((await call(urls.center, 'GET', '/__sim/health')).status, 200);
    assert.equal((await call(urls.power, 'GET', '/searchherobyadcode?xcx_openid=c')).status, 200);
    const saved = await call(urls.center, 'POST', '/api/user/save-login-user', { body: { openid: 'o', userid: 'u', token: 't' }, headers: { 'X-Service-Key': 'cli-key' } });
    assert.equal(saved.status, 200);
    child.kill('SIGTERM');
    const [code] = await once(child, 'exit');
    assert.equal(code, 0);
  });

  test('refuses bad options and non-loopback hosts', async () => {
    for (const args of [['--bogus'], ['--center-port', 'x'], ['--host', '0.0.0.0']]) {
      const child = spawn(process.execPath, [SIM_PATH, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
      let err = '';
      child.stderr.on('data', (d) => (err += d));
      const [code] = await once(child, 'exit');
      assert.notEqual(code, 0, args.join(' '));
      assert.match(err, /upstream-sim: /);
    }
  });
});
