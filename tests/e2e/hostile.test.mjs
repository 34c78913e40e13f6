// Attacks on the node's shared resources, run against the real binary: the
// database workers (malformed device numbers, long keywords, slow queries),
// the upstream connection pool (slow senders, slow readers from one
// address), the memory of unfinished request heads, and the open-file limit.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startNode, startSim, sql, tempDir, binPath } from './lib/harness.mjs';

const now = () => Math.floor(Date.now() / 1000);
const sha256 = (s) => createHash('sha256').update(s).digest('hex');

// One user with a page session; returns its cookie.
function seedUser(node) {
  const sid = randomBytes(32).toString('base64url');
  const t = now();
  sql(node.dbPath, `
    INSERT INTO node_users (id, username, password_hash, role, enabled, api_token, api_token_at, created_at)
      VALUES (1, 'alice', 'x', 'admin', 1, '', ${t}, ${t});
    INSERT INTO node_sessions (token_hash, user_id, created_at, expires_at, last_seen)
      VALUES ('${sha256(sid)}', 1, ${t}, ${t + 3600}, ${t});`);
  return `vorn_sid=${sid}`;
}

async function call(node, p, { cookie, method = 'GET', body, timeoutMs = 15000 } = {}) {
  const headers = {};
  if (cookie) headers.Cookie = cookie;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const r = await node.fetch(p, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await r.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* not JSON */ }
  return { status: r.status, text, json };
}

// A connection that sends head, then one byte every gapMs.
function slowSender(port, head, { gapMs = 2000 } = {}) {
  const c = net.connect({ port, host: '127.0.0.1' });
  c.on('error', () => {});
  let t;
  c.on('connect', () => {
    c.write(head);
    t = setInterval(() => c.write('x'), gapMs);
  });
  c.on('close', () => clearInterval(t));
  return c;
}

describe('device numbers and keywords cannot stall the database', () => {
  let sim;
  let node;
  let cookie;
  before(async () => {
    sim = await startSim();
    node = await startNode({ centerBase: sim.centerUrl });
    cookie = seedUser(node);
  });
  after(async () => {
    await node?.stop();
    await sim?.close();
  });

  const bad = [
    ['1,000,000 characters', 'x'.repeat(1000000), /过长/],
    ['CR/LF', 'web_ok\r\n[search] forged line', /控制字符/],
    ['a control byte', 'web_\u0001ok', /控制字符/],
    ['DEL', 'web_\u007fok', /控制字符/],
  ];
  for (const [what, xcx, re] of bad) {
    test(`a device number with ${what} is refused with 400 on sync, patch and confirm`, async () => {
      const sync = await call(node, '/api/node/accounts', {
        cookie, method: 'POST', body: { accounts: [{ xcx_openid: 'web_fine', openid: 'o-fine' }, { xcx_openid: xcx, openid: 'o-bad' }] },
      });
      assert.equal(sync.status, 400, sync.text);
      assert.match(sync.json.detail, /^第 2 条账号: 设备号 xcx_openid /);
      assert.match(sync.json.detail, re);
      // Nothing of the body was stored, not even the good entry before it.
      assert.deepEqual(sql(node.dbPath, 'SELECT count(*) FROM accounts;'), ['0']);

      if (xcx.length < 10000) {
        const patch = await call(node, `/api/node/accounts/${encodeURIComponent(xcx)}`, { cookie, method: 'PATCH', body: { remark: 'r' } });
        assert.equal(patch.status, 400, patch.text);
        assert.match(patch.json.detail, re);
      }
      const before = sim.requests({ path: '/api/login/confirm' }).length;
      const confirm = await call(node, `/api/login/confirm?session_id=s1&xcx_openid=${encodeURIComponent(xcx)}`, { cookie, method: 'POST' });
      assert.equal(confirm.status, 400, confirm.text);
      assert.match(confirm.json.detail, re);
      assert.equal(sim.requests({ path: '/api/login/confirm' }).length, before, 'the confirm went upstream');
    });
  }

  test('a 10,001-character keyword is cut to its first 64 characters', async () => {
    const remark = 'r'.repeat(64);
    const r1 = await call(node, '/api/node/accounts', { cookie, method: 'POST', body: [{ xcx_openid: 'web_kw', openid: 'o-kw' }] });
    assert.equal(r1.json.saved, 1);
    assert.equal((await call(node, '/api/node/accounts/web_kw', { cookie, method: 'PATCH', body: { remark } })).status, 200);
    const list = await call(node, `/api/node/accounts?keyword=${remark}${'z'.repeat(10001 - 64)}`, { cookie });
    assert.equal(list.status, 200, list.text);
    assert.deepEqual(list.json.accounts.map((a) => a.xcx_openid), ['web_kw']);
    // Wildcards stay as written.
    const wild = await call(node, '/api/node/accounts?keyword=r%25r_r', { cookie });
    assert.equal(wild.json.count, 1);
  });

  test('a listing that runs too long is interrupted with 500; other requests and the file are fine', async () => {
    // 300 remarks of 200,000 "a": a keyword of 63 "a" and a "b" costs 64
    // comparisons at each of their 60 million places.
    sql(node.dbPath, `
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
      INSERT INTO accounts (xcx_openid, openid, owner_user_id, remark, enabled, created_at, updated_at)
        SELECT 'web_slow_' || i, 'o-slow-' || i, 1, replace(hex(zeroblob(100000)), '0', 'a'), 1, 0, 0 FROM n;`);
    const keyword = `${'a'.repeat(63)}b`;
    const slow = [1, 2, 3, 4].map(() => call(node, `/api/node/accounts?keyword=${keyword}`, { cookie, timeoutMs: 60000 }));
    // While they run, the node's other database work still gets a worker.
    await new Promise((r) => setTimeout(r, 200));
    const me = await call(node, '/api/node/me', { cookie });
    assert.equal(me.status, 200, me.text);
    for (const r of await Promise.all(slow)) {
      assert.equal(r.status, 500, r.text.slice(0, 200));
      assert.equal(r.json.detail, '服务内部错误: 数据库操作超时，已中止');
    }
    assert.equal((await call(node, '/api/node/accounts?keyword=nothing', { cookie })).status, 200);
    assert.deepEqual(sql(node.dbPath, 'PRAGMA integrity_check;'), ['ok']);
    sql(node.dbPath, "DELETE FROM accounts WHERE xcx_openid LIKE 'web_slow_%';");
  });
});

// The callers come as through the proxy of the deployment (loopback, with
// X-Forwarded-For): the attacker from one address, the probe from another.
describe('slow callers from one address cannot take the upstream pool', () => {
  let sim;
  let node;
  const held = [];
  before(async () => {
    sim = await startSim();
    node = await startNode({ centerBase: sim.centerUrl });
  });
  after(async () => {
    for (const c of held) c.destroy();
    await node?.stop();
    await sim?.close();
  });

  // Passthrough calls from another address, each answered within 10 s
  // (without the fix they wait for a pooled connection until the exchange
  // time-out of 30 s).
  async function probe(n = 5) {
    for (let i = 0; i < n; i++) {
      const r = await node.fetch(`/api/sim/echo?probe=${i}`, {
        headers: { 'X-Forwarded-For': '10.1.1.1' }, signal: AbortSignal.timeout(10000),
      });
      assert.equal(r.status, 200, await r.text());
    }
  }

  test('sixty bodies sent one byte every two seconds hold no upstream connection', async () => {
    const head = 'POST /api/anything HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.6.6.6\r\n' +
      'Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n';
    for (let i = 0; i < 60; i++) held.push(slowSender(node.port, head));
    await new Promise((r) => setTimeout(r, 1000));
    await probe();
    // None of them reached the upstream.
    assert.equal(sim.requests({ path: '/api/anything' }).length, 0);
    for (const c of held.splice(0)) c.destroy();
  });

  test('sixty readers of a 20 MB reply that read nothing leave the pool to others', async () => {
    for (let i = 0; i < 60; i++) {
      const c = net.connect({ port: node.port, host: '127.0.0.1' });
      c.on('error', () => {});
      c.on('connect', () => {
        c.write('GET /api/sim/big?bytes=20000000 HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.6.6.6\r\n\r\n');
        c.pause();
      });
      held.push(c);
    }
    await new Promise((r) => setTimeout(r, 1000));
    await probe();
    for (const c of held.splice(0)) c.destroy();
  });

  test('a reader that stops reading a relayed reply is cut', async () => {
    const total = 200000000;
    const c = net.connect({ port: node.port, host: '127.0.0.1' });
    c.on('error', () => {});
    let got = 0;
    c.on('data', (d) => { got += d.length; });
    const closed = new Promise((resolve) => c.on('close', resolve));
    c.on('connect', () => {
      c.write(`GET /api/sim/big?bytes=${total} HTTP/1.1\r\nHost: x\r\n\r\n`);
      c.pause();
    });
    held.push(c);
    // The socket buffers fill at once; a send then stalled gets the grace
    // (5 s) and its 64 KiB at the floor rate (4 s). Without the floor the
    // node waits for the reader until the write time-out (120 s).
    await new Promise((r) => setTimeout(r, 12000));
    c.resume();
    const cut = await Promise.race([closed.then(() => true), new Promise((r) => setTimeout(() => r(false), 8000))]);
    assert.ok(cut, 'the stalled reader was not cut');
    assert.ok(got < total, `the whole reply came (${got} bytes)`);
  });
});

describe('unfinished heads share one memory budget', () => {
  let node;
  before(async () => { node = await startNode(); });
  after(async () => { await node?.stop(); });

  test('of 200 connections each sending an unfinished 1 MB head, those past 64 MiB get 431', async () => {
    const line = `X-Fill: ${'f'.repeat(1000)}\r\n`;
    const chunk = line.repeat(64); // about 64 KB
    let answered431 = 0;
    const conns = [];
    for (let i = 0; i < 200; i++) {
      const c = net.connect({ port: node.port, host: '127.0.0.1' });
      c.on('error', () => {});
      let got = '';
      c.on('data', (d) => {
        got += d;
        if (got.startsWith('HTTP/1.1 431') && !c.counted) {
          c.counted = true;
          answered431++;
        }
      });
      c.on('connect', async () => {
        c.write('GET / HTTP/1.1\r\nHost: x\r\n');
        // 15 pieces of 64 KB: just under the per-request limit, never ended.
        for (let k = 0; k < 15 && !c.destroyed; k++) {
          if (!c.write(chunk)) await new Promise((r) => c.once('drain', r));
        }
      });
      conns.push(c);
    }
    await new Promise((r) => setTimeout(r, 5000));
    // The node still serves.
    const r = await node.fetch('/', { signal: AbortSignal.timeout(5000) });
    assert.ok(r.status < 500);
    for (const c of conns) c.destroy();
    // 200 heads of ~1 MB against 64 MiB: about two thirds must give way.
    assert.ok(answered431 >= 100, `only ${answered431} heads were cut`);
  });
});

describe('the open-file limit', () => {
  // The node started under a shell that set the limits first.
  async function startLimited(limits) {
    const dir = tempDir();
    const wrapper = path.join(dir, 'limited.sh');
    writeFileSync(wrapper, `#!/bin/sh\n${limits}\nexec "${binPath}" "$@"\n`);
    chmodSync(wrapper, 0o755);
    return startNode({ bin: wrapper });
  }
  const softOf = (pid) => {
    const row = readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
    return Number(row.split(/\s+/)[3]);
  };

  test('the soft limit is raised to the hard one; below 16,384 the banner warns', async () => {
    const low = await startLimited('ulimit -Sn 1024; ulimit -Hn 4096');
    try {
      assert.equal(softOf(low.proc.pid), 4096);
      assert.match(await low.waitForLog(/可打开文件数/), /\[node\] 警告: 可打开文件数上限仅 4096/);
    } finally {
      await low.stop();
    }
    const high = await startLimited('ulimit -Sn 1024');
    try {
      const hard = Number(readFileSync(`/proc/${high.proc.pid}/limits`, 'utf8').split('\n')
        .find((l) => l.startsWith('Max open files')).split(/\s+/)[4]);
      assert.equal(softOf(high.proc.pid), hard);
      await high.waitForLog(/\[node\] 启动/);
      if (hard >= 16384) assert.doesNotMatch(high.stdout(), /可打开文件数/);
    } finally {
      await high.stop();
    }
  });
});
