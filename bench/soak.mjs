// The soak behind bench/soak.sh: the node and the simulator in chaos mode,
// the mixed traffic of tests/e2e/lib/traffic.mjs at fixed rates, one line a
// minute, and the invariant table at the end. Exit 1 when an invariant fails.
import { parseArgs } from 'node:util';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { startNode, startSimOnPowerPort, freePort, tempDir } from '../tests/e2e/lib/harness.mjs';
import {
  Traffic, prepareFixture, seedSim, quiesce, scrape, processStats, countInvariant, invariantRows, formatTable, KINDS,
} from '../tests/e2e/lib/traffic.mjs';

const { values: opt } = parseArgs({
  options: {
    minutes: { type: 'string', default: '30' },
    'power-port': { type: 'string', default: '15599' },
    seed: { type: 'string', default: '2718' },
  },
});
const MINUTES = Number(opt.minutes);
const SEED = Number(opt.seed);
const KEY = 'soak-service-key';
// Requests per second by kind; a backup every three minutes (three in a
// shorter run).
const RATES = { metered: 40, passthrough: 10, page: 5, api: 5, signin: 0.5, relay: 0.5 };
const BACKUP_EVERY_SEC = Math.min(180, (MINUTES * 60) / 3);
const CHAOS = {
  seed: SEED, latency: 0.01, latencyMs: 1000, resetHead: 0.01, resetBody: 0.01, status5xx: 0.02,
  trickle: 0.01, trickleMs: 1500, tokenExpired: 0.01,
};
// Warm-up: a tenth of the run, at most two minutes.
const WARMUP_MS = Math.min(120000, (MINUTES * 60000) / 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mib = (kib) => (kib / 1024).toFixed(1);
const ms = (x) => (x < 10 ? x.toFixed(1) : x.toFixed(0));

const sim = await startSimOnPowerPort({ powerPort: Number(opt['power-port']), serviceKey: KEY, loginPolls: { waiting: 0, scanned: 0 }, log: false });
const dir = tempDir('vorn-soak-');
let node;
try {
  const fx = await prepareFixture(path.join(dir, 'vorn.db'));
  seedSim(sim, fx);
  const metricsPort = await freePort();
  node = await startNode({
    dir,
    centerBase: sim.centerUrl,
    args: ['-service-key', KEY, '-metrics-addr', `127.0.0.1:${metricsPort}`, '-ranklist-limit', '1000000000', '-log-requests=false'],
  });
  const pid = node.proc.pid;
  const traffic = new Traffic({ node, sim, fx, rates: RATES, backupEverySec: BACKUP_EVERY_SEC, seed: SEED, backupDir: dir });
  await traffic.signInUsers();
  sim.chaos(CHAOS);
  console.log(`soak: ${MINUTES} min, seed ${SEED}, rates/s ${JSON.stringify(RATES)}, backup every ${BACKUP_EVERY_SEC} s`);
  console.log(`chaos: ${JSON.stringify(CHAOS)}`);

  traffic.start();
  await sleep(WARMUP_MS);
  await traffic.stop();
  traffic.restartStats();
  const baseline = await quiesce(traffic, sim, pid, metricsPort);
  console.log(`baseline after ${(WARMUP_MS / 1000).toFixed(0)} s warm-up: RSS ${mib(baseline.rssKiB)} MiB (anon ${mib(baseline.anonKiB)}, files ${mib(baseline.fileKiB)}; heap ${mib(baseline.heapInUse / 1024)} in use, ${mib(baseline.heapFree / 1024)} free), fds ${baseline.fds} (idle upstream ${baseline.idleUpstream}), open connections ${baseline.open}`);

  traffic.start();
  const t0 = Date.now();
  const end = t0 + MINUTES * 60000;
  let rssLast = baseline.rssKiB;
  for (let minute = 1; Date.now() < end; minute++) {
    const until = Math.min(t0 + minute * 60000, end);
    await sleep(until - Date.now());
    const secs = (Date.now() - (t0 + (minute - 1) * 60000)) / 1000;
    const w = traffic.window(secs);
    const s = await processStats(pid, metricsPort);
    rssLast = s.rssKiB;
    const kinds = KINDS.filter((k) => w[k].n).map((k) => `${k} ${w[k].rps.toFixed(1)}/s ${ms(w[k].p50)}/${ms(w[k].p99)}ms`).join(' | ');
    console.log(`[${String(minute).padStart(3)} min] ${kinds} || RSS ${mib(s.rssKiB)} MiB (anon ${mib(s.anonKiB)}, files ${mib(s.fileKiB)}) heap ${mib(s.heapInUse / 1024)} used ${mib(s.heapFree / 1024)} free (threads ${mib(s.heapThreads / 1024)}) MiB fds ${s.fds} conns ${s.open} idle-up ${s.idleUpstream} pending ${s.pending}`);
  }
  await traffic.stop();
  const settled = await quiesce(traffic, sim, pid, metricsPort, { want: baseline, timeoutMs: 30000 });

  const pendingBefore = (await scrape(metricsPort)).pending;
  node.proc.kill('SIGTERM');
  const { code, signal } = await node.exited;
  const commitFailures = (node.stdout().match(/额度记账写入失败/g) ?? []).length;
  const counts = await countInvariant(traffic, node.dbPath);
  const rows = invariantRows({
    traffic, counts, baseline, after: settled, exit: { code, signal, pendingBefore, commitFailures },
    rss: { start: baseline.rssKiB, end: Math.max(rssLast, settled.rssKiB) },
  });

  console.log('\nper kind over the run (after warm-up):');
  const totals = traffic.totals();
  for (const k of KINDS) {
    const t = totals[k];
    console.log(`  ${k.padEnd(12)} n ${String(t.n).padStart(7)}  ${(t.n / (MINUTES * 60)).toFixed(2).padStart(6)}/s  p50 ${ms(t.p50).padStart(5)} ms  p99 ${ms(t.p99).padStart(5)} ms  max ${ms(t.max).padStart(6)} ms  ${JSON.stringify(t.statuses)}`);
  }
  console.log(`faults injected: ${JSON.stringify(sim.chaosView().injected)}`);
  console.log(`requests slower than 5 s: ${traffic.slow.length}`);
  for (const x of traffic.slow.slice(0, 20)) console.log(`  ${JSON.stringify(x)}`);
  console.log(`relay logins completed ${traffic.relayDone}; RSS ${mib(baseline.rssKiB)} -> ${mib(rssLast)} MiB; fds ${baseline.fds} -> ${settled.fds}`);
  console.log('\ninvariants:');
  console.log(formatTable(rows));
  process.exitCode = rows.every((r) => r.ok) ? 0 : 1;
} finally {
  await node?.stop('SIGKILL');
  await sim.close();
  rmSync(dir, { recursive: true, force: true });
}
