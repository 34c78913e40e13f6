// Mixed traffic against a misbehaving upstream, briefly: metered calls from
// several node users, passthrough, pages, node API reads and writes,
// sign-ins right and wrong, relay logins and online backups, while the
// simulator (fixed seed) spikes latency, resets, answers 5xx, trickles and
// says tokens expired. Then every count must be stored exactly once, every
// 5xx must map to an upstream failure, descriptors and connections must be
// back to their baseline, every backup whole, and SIGTERM a clean exit 0.
// bench/soak.sh runs the same driver for half an hour.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { startNode, startSimOnPowerPort, freePort, tempDir } from './lib/harness.mjs';
import {
  Traffic, prepareFixture, seedSim, quiesce, scrape, countInvariant, invariantRows, formatTable,
} from './lib/traffic.mjs';

const POWER_PORT = Number(process.env.VORN_POWER_PORT || 15599);
const KEY = 'chaos-service-key';
const SEED = 28;
const CHAOS = {
  seed: SEED, latency: 0.02, latencyMs: 400, resetHead: 0.02, resetBody: 0.02, status5xx: 0.03,
  trickle: 0.02, trickleMs: 600, tokenExpired: 0.03,
};
const RATES = { metered: 25, passthrough: 8, page: 4, api: 4, signin: 1, relay: 1 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let sim;
let node;
let dir;
let fx;
let metricsPort;
// The shared power port may be held by another suite for a while: waiting
// for it is no part of the run's minute.
before(async () => {
  sim = await startSimOnPowerPort({ powerPort: POWER_PORT, serviceKey: KEY, loginPolls: { waiting: 0, scanned: 0 }, log: false });
  dir = tempDir('vorn-chaos-');
  fx = await prepareFixture(path.join(dir, 'vorn.db'));
  seedSim(sim, fx);
  metricsPort = await freePort();
  node = await startNode({
    dir,
    centerBase: sim.centerUrl,
    args: ['-service-key', KEY, '-metrics-addr', `127.0.0.1:${metricsPort}`, '-ranklist-limit', '1000000', '-log-requests=false'],
  });
});
after(async () => {
  await node?.stop('SIGKILL');
  await sim?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('mixed traffic against a misbehaving upstream loses nothing and leaks nothing', { timeout: 60000 }, async (t) => {
  const pid = node.proc.pid;
  const traffic = new Traffic({ node, sim, fx, rates: RATES, backupEverySec: 7, seed: SEED, backupDir: dir });
  await traffic.signInUsers();
  sim.chaos(CHAOS);

  // Warm-up opens the pools; the baseline is taken once it has settled.
  traffic.start();
  await sleep(4000);
  await traffic.stop();
  const baseline = await quiesce(traffic, sim, pid, metricsPort);

  traffic.start();
  await sleep(24000);
  await traffic.stop();
  const settled = await quiesce(traffic, sim, pid, metricsPort, { want: baseline });

  const pendingBefore = (await scrape(metricsPort)).pending;
  node.proc.kill('SIGTERM');
  const { code, signal } = await node.exited;
  const commitFailures = (node.stdout().match(/额度记账写入失败/g) ?? []).length;
  const counts = await countInvariant(traffic, node.dbPath);
  const rows = invariantRows({ traffic, counts, baseline, after: settled, exit: { code, signal, pendingBefore, commitFailures } });
  const table = formatTable(rows);
  t.diagnostic(`\n${table}\nrequests slower than 5 s: ${JSON.stringify(traffic.slow)}`);
  assert.ok(rows.every((r) => r.ok), `\n${table}\n${JSON.stringify(traffic.totals())}\n${node.stderr()}`);

  // The run did what it claims: every kind of traffic and of fault happened.
  const totals = traffic.totals();
  for (const kind of [...Object.keys(RATES), 'backup']) assert.ok(totals[kind].n > 0, `no ${kind} traffic`);
  assert.ok(traffic.backups.length >= 3, `${traffic.backups.length} backups`);
  assert.ok(traffic.relayDone > 0, 'no relay login completed');
  for (const [fault, n] of Object.entries(sim.chaosView().injected)) assert.ok(n > 0, `no ${fault} injected`);
  assert.ok(counts.seen > 100, `${counts.seen} metered 2xx`);
});
