// The attacks of bench/starve.sh against a running node, one after the
// other, each while a probe calls the passthrough from another address:
//   slow-body    60 POST /api/anything, Content-Length 10,000,000, one byte every 2 s
//   slow-reader  60 GET of a 20 MB relayed reply that read nothing
//   heads        1,500 connections each sending an unfinished 1 MB head
// The attackers come as through the deployment's proxy (X-Forwarded-For
// 10.6.6.6), the probe as 10.1.1.1. Prints one line per phase: probe p50,
// p99, failures, and the node's peak RSS.
//   node bench/starve_clients.mjs <port> <node-pid> [seconds=20] [heads=1500]
import net from 'node:net';
import { readFileSync } from 'node:fs';

const port = Number(process.argv[2]);
const pid = Number(process.argv[3]);
const seconds = Number(process.argv[4] ?? 20);
const headConns = Number(process.argv[5] ?? 1500);
if (!port || !pid) {
  console.error('usage: node bench/starve_clients.mjs <port> <node-pid> [seconds] [heads]');
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rssMiB = () => {
  const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : 0;
};

// Four probe loops for `ms`; each call may take up to 35 s (the node's
// upstream exchange time-out is 30 s).
async function probe(ms) {
  const lat = [];
  let failed = 0;
  const end = Date.now() + ms;
  const loop = async () => {
    while (Date.now() < end) {
      const t0 = performance.now();
      try {
        const r = await fetch(`http://127.0.0.1:${port}/api/sim/echo?probe=1`, {
          headers: { 'X-Forwarded-For': '10.1.1.1' }, signal: AbortSignal.timeout(35000),
        });
        await r.arrayBuffer();
        if (r.status !== 200) failed++;
      } catch {
        failed++;
      }
      lat.push(performance.now() - t0);
      await sleep(50);
    }
  };
  await Promise.all([loop(), loop(), loop(), loop()]);
  lat.sort((a, b) => a - b);
  const pct = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(lat.length * p))] : NaN);
  return { calls: lat.length, failed, p50: pct(0.5), p99: pct(0.99) };
}

function conn(onConnect) {
  const c = net.connect(port, '127.0.0.1');
  c.on('error', () => {});
  c.on('connect', () => onConnect(c));
  return c;
}

const attacks = {
  'slow-body': () => {
    const head = 'POST /api/anything HTTP/1.1\r\nHost: bench\r\nX-Forwarded-For: 10.6.6.6\r\n' +
      'Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n';
    return Array.from({ length: 60 }, () => conn((c) => {
      c.write(head);
      const t = setInterval(() => c.write('x'), 2000);
      c.on('close', () => clearInterval(t));
    }));
  },
  'slow-reader': () => Array.from({ length: 60 }, () => conn((c) => {
    c.write('GET /api/sim/big?bytes=20000000 HTTP/1.1\r\nHost: bench\r\nX-Forwarded-For: 10.6.6.6\r\n\r\n');
    c.pause();
  })),
  heads: () => {
    const chunk = `X-Fill: ${'f'.repeat(1000)}\r\n`.repeat(64);
    return Array.from({ length: headConns }, () => conn(async (c) => {
      c.write('GET / HTTP/1.1\r\nHost: bench\r\n');
      for (let k = 0; k < 15 && !c.destroyed; k++) {
        if (!c.write(chunk)) await new Promise((r) => { c.once('drain', r); c.once('close', r); });
      }
    }));
  },
};

function line(label, p, rss) {
  const f = (x) => (Number.isFinite(x) ? `${x.toFixed(1)} ms` : '-');
  console.log(`${label.padEnd(12)} probe calls ${String(p.calls).padStart(5)}  failed ${String(p.failed).padStart(4)}  ` +
    `p50 ${f(p.p50).padStart(10)}  p99 ${f(p.p99).padStart(10)}  node RSS peak ${rss.toFixed(0)} MiB`);
}

async function phase(label, attack) {
  let peak = rssMiB();
  const sampler = setInterval(() => { peak = Math.max(peak, rssMiB()); }, 100);
  const socks = attack ? attack() : [];
  await sleep(attack ? 1500 : 0);
  const p = await probe(seconds * 1000);
  clearInterval(sampler);
  peak = Math.max(peak, rssMiB());
  for (const s of socks) s.destroy();
  line(label, p, peak);
  await sleep(3000); // the node lets go of what the attack held
}

console.log(`node RSS at start: ${rssMiB().toFixed(0)} MiB`);
await phase('alone', null);
for (const [label, attack] of Object.entries(attacks)) await phase(label, attack);
process.exit(0);
