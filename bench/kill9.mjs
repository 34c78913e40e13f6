// The kill -9 cycles behind bench/kill9.sh: metered load, SIGKILL at a random
// moment, integrity_check, restart. Counts lost in a cycle (2xx replies seen
// less counts stored) must stay within rate x commit delay + calls in flight
// at the kill; a count stored for a call whose reply never arrived is at
// most one per call in flight. Exit 1 when a cycle breaks either bound.
import { parseArgs } from 'node:util';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { startNode, startSimOnPowerPort, tempDir } from '../tests/e2e/lib/harness.mjs';
import { Traffic, prepareFixture, seedSim, sqlAsync, prng } from '../tests/e2e/lib/traffic.mjs';

const { values: opt } = parseArgs({
  options: {
    cycles: { type: 'string', default: '50' },
    rate: { type: 'string', default: '200' },
    'power-port': { type: 'string', default: '15599' },
    seed: { type: 'string', default: '9' },
  },
});
const CYCLES = Number(opt.cycles);
const RATE = Number(opt.rate);
// The node commits counts about 10 ms after the reply (README); the bound
// leaves room for the commit itself on a busy machine, as
// tests/e2e/faults.test.mjs does.
const COMMIT_DELAY_S = 0.1;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const storedSum = async (db) => Number((await sqlAsync(db, 'SELECT COALESCE(SUM(used), 0) FROM ranklist_quota;'))[0]);

const sim = await startSimOnPowerPort({ powerPort: Number(opt['power-port']), log: false });
const dir = tempDir('vorn-kill9-');
const db = path.join(dir, 'vorn.db');
const rand = prng(Number(opt.seed));
const results = [];
let node;
try {
  const fx = await prepareFixture(db, { users: 2, accounts: 4 });
  seedSim(sim, fx);
  console.log(`kill -9 cycles: ${CYCLES}, metered load ${RATE}/s, bound per cycle ceil(rate x ${COMMIT_DELAY_S * 1000} ms) + calls in flight at the kill`);
  for (let c = 1; c <= CYCLES; c++) {
    node = await startNode({ dir, centerBase: sim.centerUrl, args: ['-ranklist-limit', '1000000000', '-log-requests=false'] });
    const traffic = new Traffic({ node, sim, fx, rates: { metered: RATE }, seed: c });
    if (c === 1) await traffic.signInUsers();
    const before = await storedSum(db);
    traffic.start();
    await sleep(800 + Math.floor(rand() * 1200));
    const inflight = traffic.inflight.size;
    node.proc.kill('SIGKILL');
    await node.exited;
    await traffic.stop();
    traffic.closeConnections();
    const integrity = (await sqlAsync(db, 'PRAGMA integrity_check;')).join(' ');
    const stored = (await storedSum(db)) - before;
    const seen = traffic.metered2xx.length;
    const lost = seen - stored;
    const bound = Math.ceil(RATE * COMMIT_DELAY_S) + inflight;
    const ok = integrity === 'ok' && lost <= bound && -lost <= inflight;
    results.push({ c, seen, stored, lost, inflight, bound, integrity, ok });
    console.log(`cycle ${String(c).padStart(2)}: 2xx seen ${String(seen).padStart(4)}, stored ${String(stored).padStart(4)}, lost ${String(lost).padStart(3)} (bound ${bound}), in flight ${inflight}, integrity ${integrity}${ok ? '' : '  <-- FAIL'}`);
  }
  const lost = results.map((r) => r.lost).sort((a, b) => a - b);
  const hist = new Map();
  for (const l of lost) hist.set(l, (hist.get(l) ?? 0) + 1);
  console.log(`\nlost counts per cycle (value, in ms of load at ${RATE}/s: cycles):`);
  for (const [v, n] of [...hist].sort((a, b) => a[0] - b[0])) console.log(`  ${String(v).padStart(4)} ${`(${((v / RATE) * 1000).toFixed(0)} ms)`.padStart(8)}: ${'#'.repeat(n)} ${n}`);
  const q = (p) => lost[Math.min(lost.length - 1, Math.floor(p * lost.length))];
  console.log(`min ${lost[0]}, median ${q(0.5)}, p90 ${q(0.9)}, max ${lost.at(-1)}; total lost ${lost.reduce((a, b) => a + b, 0)} of ${results.reduce((a, r) => a + r.seen, 0)} 2xx`);
  const bad = results.filter((r) => !r.ok);
  console.log(`integrity_check ok in ${results.filter((r) => r.integrity === 'ok').length}/${results.length} cycles; within bounds in ${results.length - bad.length}/${results.length}`);
  process.exitCode = bad.length ? 1 : 0;
} finally {
  await node?.stop('SIGKILL');
  await sim.close();
  rmSync(dir, { recursive: true, force: true });
}
