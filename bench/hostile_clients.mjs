// Hostile clients against a running node: connections that send their head
// one byte a second, and idle keep-alive connections. Reports, once a
// second on stdout as JSON, how many of each are still open and when the
// slow ones were cut.
//   node bench/hostile_clients.mjs <port> [slow=1000] [idle=1000] [seconds=30]
import net from 'node:net';

const port = Number(process.argv[2]);
const slowN = Number(process.argv[3] ?? 1000);
const idleN = Number(process.argv[4] ?? 1000);
const seconds = Number(process.argv[5] ?? 30);
if (!port) {
  console.error('usage: node bench/hostile_clients.mjs <port> [slow] [idle] [seconds]');
  process.exit(2);
}

const start = Date.now();
const head = 'GET / HTTP/1.1\r\nHost: bench\r\nX-Slow: ' + 'x'.repeat(200) + '\r\n\r\n';
const cutAfter = [];
let slowOpen = 0;
let idleOpen = 0;
const socks = [];

for (let i = 0; i < slowN; i++) {
  const s = net.connect(port, '127.0.0.1');
  socks.push(s);
  const opened = Date.now();
  let at = 0;
  let timer = null;
  s.on('connect', () => {
    slowOpen++;
    timer = setInterval(() => { if (at < head.length) s.write(head[at++]); }, 1000);
  });
  s.on('error', () => {});
  s.on('close', () => {
    clearInterval(timer);
    if (slowOpen > 0) slowOpen--;
    cutAfter.push((Date.now() - opened) / 1000);
  });
}

for (let i = 0; i < idleN; i++) {
  const s = net.connect(port, '127.0.0.1');
  socks.push(s);
  s.on('connect', () => {
    idleOpen++;
    s.write('GET / HTTP/1.1\r\nHost: bench\r\n\r\n');
  });
  s.on('data', () => {});
  s.on('error', () => {});
  s.on('close', () => { if (idleOpen > 0) idleOpen--; });
}

const tick = setInterval(() => {
  const sorted = [...cutAfter].sort((a, b) => a - b);
  console.log(JSON.stringify({
    t: Math.round((Date.now() - start) / 1000), slowOpen, idleOpen, slowCut: cutAfter.length,
    cutMedianS: sorted.length ? sorted[Math.floor(sorted.length / 2)] : null,
    cutMaxS: sorted.length ? sorted[sorted.length - 1] : null,
  }));
}, 1000);

setTimeout(() => {
  clearInterval(tick);
  for (const s of socks) s.destroy();
  process.exit(0);
}, seconds * 1000);
