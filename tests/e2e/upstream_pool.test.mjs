// Many callers at once against a slow power service: the node opens no more
// upstream connections than its per-host limit, answers every call, and the
// quota counts stay exact.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startNode, startSimOnPowerPort, sql } from './lib/harness.mjs';

const POWER_PORT = Number(process.env.VORN_POWER_PORT || 15599);
const PER_HOST_LIMIT = 50;
const CALLERS = 200;
const CALLS_EACH = 3;
const TOKEN = 'tok-pool-0123456789abcdef';

let sim;
let node;

before(async () => {
  sim = await startSimOnPowerPort({ powerPort: POWER_PORT });
  node = await startNode({ centerBase: sim.centerUrl, args: ['-ranklist-limit', '1000000'] });
  const t = Math.floor(Date.now() / 1000);
  const accounts = Array.from({ length: 20 }, (_, i) =>
    `(${i + 1}, 'xcx-p${i}', 1, 'uid-p${i}', 'tk', 1, ${t}, ${t})`).join(', ');
  sql(node.dbPath, `
    INSERT INTO node_users (id, username, password_hash, role, enabled, api_token, api_token_at, created_at)
      VALUES (1, 'pool', 'x', 'admin', 1, '${TOKEN}', ${t}, ${t});
    INSERT INTO accounts (id, xcx_openid, owner_user_id, userid, token, enabled, created_at, updated_at)
      VALUES ${accounts};`);
});
after(async () => {
  await node?.stop();
  await sim?.close();
});

test(`${CALLERS} callers at once: at most ${PER_HOST_LIMIT} upstream connections, every call answered, counts exact`, async () => {
  // Every power reply takes 20-60 ms, so the callers overlap and most wait in line.
  sim.chaos({ servers: ['power'], latency: 1, latencyMs: 40, seed: 29 });
  const before = sim.connectionsAccepted().power;
  const statuses = new Map();
  const caller = async () => {
    for (let i = 0; i < CALLS_EACH; i++) {
      const r = await node.fetch('/searchherobyadcode?adcode=440300&hero=1', {
        headers: { Authorization: `Bearer ${TOKEN}` },
      });
      await r.arrayBuffer();
      statuses.set(r.status, (statuses.get(r.status) ?? 0) + 1);
    }
  };
  await Promise.all(Array.from({ length: CALLERS }, caller));
  sim.chaos(null);

  assert.deepEqual([...statuses], [[200, CALLERS * CALLS_EACH]]);
  const opened = sim.connectionsAccepted().power - before;
  assert.ok(opened > 0 && opened <= PER_HOST_LIMIT, `opened ${opened} upstream connections`);
  // Counts are committed a few milliseconds after the replies.
  let used = 0;
  for (let i = 0; i < 200; i++) {
    used = Number(sql(node.dbPath, 'SELECT COALESCE(SUM(used), 0) FROM ranklist_quota;')[0]);
    if (used === CALLERS * CALLS_EACH) break;
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.equal(used, CALLERS * CALLS_EACH);
});
