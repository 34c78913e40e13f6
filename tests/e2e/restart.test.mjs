// Restarts and an upgrade under steady load, the way systemd runs them with
// the socket unit: the test holds the listening socket, SIGTERMs the node and
// at once starts the next one on the same socket. No connection may be
// refused and no request fail; a request whose connection closed before any
// byte of a reply is retried once, as HTTP clients do, and counted.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { binPath, heldListener, sql, startNode, startSimOnPowerPort, tempDir } from './lib/harness.mjs';

const POWER_PORT = Number(process.env.VORN_POWER_PORT || 15599);
const TOKEN = 'tok-restart-0123456789abcdef';
const CLIENTS = 8;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let sim;
let held;
let dir;

before(async () => {
  sim = await startSimOnPowerPort({ powerPort: POWER_PORT });
  held = heldListener();
  dir = tempDir('vorn-restart-');
});
after(async () => {
  held?.close();
  await sim?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

function seed(dbPath) {
  const t = Math.floor(Date.now() / 1000);
  const acc = (id) => `(${id}, 'xcx-r${id}', '', 1, 'uid-r${id}', 'nick', 'qq', 'tk', 1, ${t}, ${t}, 0, '')`;
  sql(dbPath, `
    INSERT INTO node_users (id, username, password_hash, role, enabled, api_token, api_token_at, created_at) VALUES
      (1, 'loader', 'x', 'admin', 1, '${TOKEN}', ${t}, ${t});
    INSERT INTO accounts (id, xcx_openid, openid, owner_user_id, userid, nickname, login_type, token, enabled,
                          created_at, updated_at, token_invalid_at, token_invalid_reason) VALUES
      ${[1, 2, 3, 4].map(acc).join(', ')};`);
}

// The mix: metered calls (GET and POST) and passthrough.
const kinds = [
  { metered: true, method: 'GET', path: '/searchherobyadcode?adcode=110000' },
  { metered: true, method: 'POST', path: '/searchrolenameinfo', body: '{"role_name":"x"}' },
  { metered: false, method: 'GET', path: '/api/sim/echo?restart=1' },
];

// One exchange. Resolves {status} or {error, replied: whether any byte of a
// reply came}.
function exchange(agent, kind) {
  return new Promise((resolve) => {
    const headers = { Authorization: `Bearer ${TOKEN}` };
    if (kind.body) headers['Content-Type'] = 'application/json';
    const req = http.request({ host: '127.0.0.1', port: held.port, agent, method: kind.method, path: kind.path, headers });
    let replied = false;
    req.on('response', (res) => {
      replied = true;
      res.on('data', () => {});
      res.on('end', () => resolve({ status: res.statusCode }));
      res.on('error', (error) => resolve({ error, replied }));
    });
    req.on('error', (error) => resolve({ error, replied }));
    req.end(kind.body);
  });
}

test('three restarts, one an upgrade to another binary, under mixed load: nothing refused, nothing failed', async (t) => {
  const upgrade = path.join(dir, 'vorn-node-v2-upgrade');
  copyFileSync(binPath, upgrade);
  chmodSync(upgrade, 0o755);
  const start = (bin) => startNode({
    dir, bin, listener: held, wait: false, centerBase: sim.centerUrl, args: ['-ranklist-limit', '1000000'],
  });

  let node = await start(binPath);
  await node.waitForLog(/在 systemd 传入的套接字上服务/);
  seed(node.dbPath);

  // Figures per phase: 0 before the first restart, i while restart i runs
  // (from SIGTERM until the old process has exited), then between them.
  let phase = 'steady';
  const figures = new Map();
  const count = (key) => {
    const f = figures.get(phase) ?? { sent: 0, retried: 0, failed: 0 };
    f[key] += 1;
    figures.set(phase, f);
  };
  const failures = [];
  let meteredOK = 0;
  let running = true;

  const agent = new http.Agent({ keepAlive: true, maxSockets: CLIENTS });
  const client = async (n) => {
    for (let i = n; running; i++) {
      const kind = kinds[i % kinds.length];
      count('sent');
      let r = await exchange(agent, kind);
      if (r.error && !r.replied && r.error.code !== 'ECONNREFUSED') {
        count('retried');
        r = await exchange(agent, kind);
      }
      if (r.status === 200) {
        if (kind.metered) meteredOK++;
      } else {
        count('failed');
        failures.push(`${phase} ${kind.method} ${kind.path}: ${r.error ? `${r.error.code} ${r.error.message}` : r.status}`);
      }
    }
  };
  const clients = Array.from({ length: CLIENTS }, (_, n) => client(n));

  const nodes = [node];
  await sleep(1500);
  for (const [i, bin] of [[1, binPath], [2, upgrade], [3, binPath]]) {
    phase = `restart ${i}${bin === upgrade ? ' (upgrade)' : ''}`;
    const exiting = node.stop();
    node = await start(bin);
    nodes.push(node);
    assert.deepEqual(await exiting, { code: 0, signal: null });
    phase = `after restart ${i}`;
    await sleep(1500);
  }
  running = false;
  await Promise.all(clients);
  agent.destroy();
  assert.deepEqual(await node.stop(), { code: 0, signal: null });

  for (const n of nodes) assert.match(n.stdout(), /在 systemd 传入的套接字上服务/);
  for (const n of nodes.slice(1)) assert.match(n.stdout(), /\[node\] 已退出/);
  const lines = [...figures].map(([p, f]) => `${p}: sent ${f.sent}, retried ${f.retried}, failed ${f.failed}`);
  for (const l of lines) t.diagnostic(l);
  console.log(lines.join('\n'));
  assert.deepEqual(failures, []);

  // Every answered metered call was counted and committed by some process.
  const used = Number(sql(node.dbPath, 'SELECT COALESCE(SUM(used), 0) FROM ranklist_quota;')[0]);
  t.diagnostic(`metered 2xx replies ${meteredOK}, sum of used ${used}`);
  assert.ok(meteredOK > 0);
  assert.equal(used, meteredOK);
});
