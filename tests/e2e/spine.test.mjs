// The node's spine against the real binary: routing answers, access log,
// connection handling, shutdown and exit codes.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startNode, startSim, runBin, rawExchange, tempDir, waitFor } from './lib/harness.mjs';

const accessRe = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[access\] 127\.0\.0\.1:\d+ (\S+) (\S+) -> (\d{3}) \((0s|\d+ms|\d+(\.\d+)?s)\)$/;

describe('routing and replies', () => {
  let node;
  before(async () => { node = await startNode(); });
  after(async () => { await node.stop(); });

  test('root redirects to single_login, HEAD the same without body', async () => {
    for (const method of ['GET', 'HEAD']) {
      const r = await node.fetch('/', { method });
      assert.equal(r.status, 302);
      assert.equal(r.headers.get('location'), 'single_login');
      assert.equal(r.headers.get('cache-control'), 'no-store');
      assert.ok(r.headers.get('date'));
      assert.equal(await r.text(), '');
    }
  });

  test('301 for prefix roots and unclean paths, keeping the query', async () => {
    const cases = [
      ['/api/login?x=1', './login/?x=1'],
      ['/api/search', './search/'],
      ['/a/../lookuser?q=2', './lookuser?q=2'],
      ['//api//node/./health', '../../../../api/node/health'],
    ];
    for (const [p, loc] of cases) {
      const reply = await rawExchange(node.port, `GET ${p} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
      assert.match(reply, /^HTTP\/1\.1 301 /, p);
      assert.match(reply, new RegExp(`\r\nLocation: ${loc.replace(/[?.]/g, '\\$&')}\r\n`), p);
    }
  });

  test('plain redirects and the file handler 404', async () => {
    let r = await node.fetch('/index.html');
    assert.equal(r.status, 302);
    assert.equal(r.headers.get('location'), 'lookuser');
    r = await node.fetch('/accounts.html');
    assert.equal(r.headers.get('location'), 'batch_login');
    r = await node.fetch('/login', { method: 'POST' });
    assert.equal(r.status, 404);
    assert.equal(await r.text(), '404 page not found\n');
  });

  test('keep-alive and pipelined requests are answered in order', async () => {
    const req = (p) => `GET ${p} HTTP/1.1\r\nHost: x\r\n\r\n`;
    const reply = await rawExchange(node.port, req('/') + req('/index.html') + req('/nope.js').replace('\r\n\r\n', '\r\nConnection: close\r\n\r\n'));
    const statuses = [...reply.matchAll(/HTTP\/1\.1 (\d{3})/g)].map((m) => m[1]);
    assert.deepEqual(statuses, ['302', '302', '404']);
    assert.ok(reply.indexOf('single_login') < reply.indexOf('lookuser'));
  });

  test('malformed request gets 400 and the connection closes', async () => {
    const reply = await rawExchange(node.port, 'NOT A REQUEST\r\n\r\n');
    assert.match(reply, /^HTTP\/1\.1 400 /);
  });

  test('access lines: format, status 200 default, token masked', async () => {
    await node.fetch('/?token=abcdefghijklmnopqrstuvwxyz&x=1');
    const line = await node.waitForLog(/\[access\] .* GET \/\?token=/);
    const m = accessRe.exec(line);
    assert.ok(m, line);
    assert.equal(m[2], '/?token=abcdefghijkl…&x=1');
    assert.equal(m[3], '302');
    assert.ok(!node.stdout().includes('abcdefghijklmnopqrstuvwxyz'));
  });
});

describe('process lifecycle', () => {
  test('banner, warnings and no access log with -log-requests=false', async () => {
    const node = await startNode({ args: ['-log-requests=false'] });
    await node.fetch('/');
    await node.fetch('/index.html');
    const { code } = await node.stop();
    assert.equal(code, 0);
    const out = node.stdout();
    assert.match(out, /\[node\] 启动 v2\.0\.0 node_id=test-node port=\d+ center=\S+ 库=\S+vorn\.db\(schema=4 用户=\d+ 账号=\d+\) cookie_path=\/ 会话=720h0m0s\n/);
    assert.match(out, /\[node\] 榜单额度=100 次\/1 小时\/账号\n/);
    assert.match(out, /\[node\] 警告: 未配置 service_key/);
    assert.match(out, /\[node\] 收到退出信号，开始优雅关闭…\n.*\[node\] 已退出\n/);
    assert.ok(!out.includes('[access]'));
  });

  test('bad options exit 2 with the usage on standard error', async () => {
    const dir = tempDir();
    const r = await runBin(['-port', '70000'], { cwd: dir });
    assert.equal(r.code, 2);
    assert.match(r.stderr, /^vorn-node-v2 — 星港分布式节点/);
    assert.match(r.stdout, /\[node\] 启动参数错误: -port 需在 1-65535 之间（默认 15557）\n$/);
    const u = await runBin(['-bogus'], { cwd: dir });
    assert.equal(u.code, 2);
    assert.match(u.stderr, /^flag provided but not defined: -bogus\nvorn-node-v2 — /);
  });

  test('a port in use exits 1 after the banner', async () => {
    const blocker = net.createServer();
    await new Promise((r) => blocker.listen(0, r));
    const port = blocker.address().port;
    try {
      const node = await startNode({ port, wait: false });
      const { code } = await node.exited;
      await node.stop();
      assert.equal(code, 1);
      const out = node.stdout();
      assert.match(out, /\[node\] 监听失败: listen tcp :\d+: bind: /);
      assert.ok(out.indexOf('[node] 启动 ') < out.indexOf('监听失败'));
    } finally {
      blocker.close();
    }
  });

  test('SIGTERM lets a slow request finish, a second signal changes nothing, exit 0', async () => {
    const sim = await startSim();
    const node = await startNode({ centerBase: sim.centerUrl });
    try {
      const pending = node.fetch('/api/sim/stream?chunks=4&interval=250').then(async (r) => ({ status: r.status, body: await r.text() }));
      await waitFor(() => sim.requests({ path: '/api/sim/stream' }).length > 0, { what: 'upstream request' });
      node.proc.kill('SIGTERM');
      await node.waitForLog(/收到退出信号/);
      node.proc.kill('SIGTERM');
      const reply = await pending;
      assert.equal(reply.status, 200);
      assert.ok(reply.body.length > 0);
      const { code } = await node.exited;
      assert.equal(code, 0);
      assert.match(node.stdout(), /\[access\] .* GET \/api\/sim\/stream\?chunks=4&interval=250 -> 200/);
    } finally {
      await node.stop();
      await sim.close();
    }
  });
});
