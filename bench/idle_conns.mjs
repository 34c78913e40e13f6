// Holds many idle keep-alive connections open on a running node and measures
// how fast it still answers fresh requests.
//   node bench/idle_conns.mjs <port> [idle=1000] [probes=500]
import net from 'node:net';

const port = Number(process.argv[2]);
const idle = Number(process.argv[3] ?? 1000);
const probes = Number(process.argv[4] ?? 500);
if (!port) {
  console.error('usage: node bench/idle_conns.mjs <port> [idle] [probes]');
  process.exit(2);
}

function once(sock, req) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const onData = (d) => {
      buf += d;
      if (buf.includes('\r\n\r\n')) { sock.off('data', onData); resolve(buf); }
    };
    sock.on('data', onData);
    sock.once('error', reject);
    sock.write(req);
  });
}

const held = [];
for (let i = 0; i < idle; i++) {
  const s = net.connect(port, '127.0.0.1');
  await new Promise((r, j) => { s.once('connect', r); s.once('error', j); });
  await once(s, 'GET / HTTP/1.1\r\nHost: bench\r\n\r\n');
  held.push(s);
}
console.log(`holding ${held.length} idle keep-alive connections`);

const times = [];
for (let i = 0; i < probes; i++) {
  const s = net.connect(port, '127.0.0.1');
  const t0 = process.hrtime.bigint();
  await new Promise((r) => s.once('connect', r));
  await once(s, 'GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n');
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  s.destroy();
}
times.sort((a, b) => a - b);
const pct = (p) => times[Math.min(times.length - 1, Math.floor(times.length * p))].toFixed(2);
console.log(`fresh requests: ${probes}, p50 ${pct(0.5)} ms, p99 ${pct(0.99)} ms, max ${times.at(-1).toFixed(2)} ms`);
const alive = held.filter((s) => !s.destroyed).length;
console.log(`idle connections still open: ${alive}`);
for (const s of held) s.destroy();
