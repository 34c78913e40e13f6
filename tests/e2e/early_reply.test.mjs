// Replies that come while the request is still being sent: an upstream that
// answers (and stops reading) before it has the whole request, and the
// node's own refusals (431, 400, a body over a cap) while the caller sends on.
// The caller must get a reply at once, never a wait or an empty close.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startNode, startSim } from './lib/harness.mjs';

let sim;
let node;

before(async () => {
  sim = await startSim({ log: true });
  node = await startNode({ centerBase: sim.centerUrl });
});

after(async () => {
  await node?.stop();
  await sim?.close();
});

// Writes head and then body (a Buffer, sent in pieces as the socket takes
// them) on a fresh connection; resolves with what came back until the node
// closed, how the connection ended and how long the first reply byte took.
// (The caller does not end its side first: the node takes that as the
// caller gone.)
function send(port, head, body = Buffer.alloc(0), { timeoutMs = 20000 } = {}) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    const start = Date.now();
    const parts = [];
    let firstByteMs = null;
    let end = 'timeout';
    const done = () => {
      clearTimeout(t);
      c.destroy();
      const data = Buffer.concat(parts).toString('latin1');
      resolve({ data, end, firstByteMs, status: Number(/^HTTP\/1\.1 (\d{3})/.exec(data)?.[1] ?? 0) });
    };
    const t = setTimeout(done, timeoutMs);
    c.on('data', (d) => {
      if (firstByteMs === null) firstByteMs = Date.now() - start;
      parts.push(d);
    });
    c.on('end', () => { end = 'fin'; });
    c.on('close', done);
    c.on('error', (e) => { end = e.code; });
    c.on('connect', () => {
      c.write(head);
      let off = 0;
      const pump = () => {
        while (off < body.length) {
          const piece = body.subarray(off, off + 65536);
          off += piece.length;
          if (!c.write(piece)) return c.once('drain', pump);
        }
      };
      pump();
    });
  });
}

const bigHead = (path, bytes, extra = '') =>
  `GET ${path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: ${'b'.repeat(bytes)}\r\n${extra}\r\n`;

test('an upstream refusing a large head: its 431 reaches the caller at once', async () => {
  // The simulator takes 16 KB of head, then answers 431 and closes.
  for (const kb of [30, 50, 70, 200]) {
    const r = await send(node.port, bigHead('/api/sim/echo', kb * 1024));
    assert.equal(r.status, 431, `${kb} KB head: ${r.end} ${JSON.stringify(r.data.slice(0, 200))}`);
    assert.ok(r.firstByteMs < 5000, `${kb} KB head: first byte after ${r.firstByteMs} ms`);
  }
  // The node itself still serves.
  const ok = await send(node.port, 'GET /api/sim/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
  assert.equal(ok.status, 200);
});

test('an upstream answering before it read the body: the reply is relayed at once', async () => {
  const body = Buffer.alloc(8 << 20, 'a');
  for (const close of ['0', '1']) {
    const head = `POST /api/sim/early?status=413&close=${close} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n` +
      `Content-Type: application/octet-stream\r\nContent-Length: ${body.length}\r\n\r\n`;
    const r = await send(node.port, head, body);
    assert.equal(r.status, 413, `close=${close}: ${r.end} ${JSON.stringify(r.data.slice(0, 200))}`);
    assert.match(r.data, /sim early 413/);
    assert.ok(r.firstByteMs < 5000, `close=${close}: first byte after ${r.firstByteMs} ms`);
  }
});

test('a caller slow to send its body still gets the early reply without waiting for it', async () => {
  const c = net.connect(node.port, '127.0.0.1');
  await new Promise((r) => c.on('connect', r));
  c.write('POST /api/sim/early?status=403 HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n');
  // 1.1 MB now (past what the node reads before it dials, and more than it
  // holds to replay), the rest never.
  c.write(Buffer.alloc(1100000, 'z'));
  const data = await new Promise((resolve) => {
    let got = '';
    const t = setTimeout(() => resolve(got), 5000);
    c.on('data', (d) => {
      got += d;
      if (got.includes('sim early 403')) { clearTimeout(t); resolve(got); }
    });
  });
  c.destroy();
  assert.match(data, /^HTTP\/1\.1 403 /);
  assert.match(data, /sim early 403/);
});

test('the node refusing a request it has not read whole: the reply survives the close', async () => {
  const cases = [
    // Head over the node's own limit, the caller still sending head bytes.
    { name: 'head over the limit', status: 431, head: bigHead('/', 4 << 20) },
    // A broken head followed by a flood of bytes.
    { name: 'bad head', status: 400, head: 'GET / HTTP/1.1\r\nBad Header\r\n\r\n', body: Buffer.alloc(4 << 20, 'x') },
    // A body over the sign-in endpoint's 64 KiB cap, far more than the node drains.
    {
      name: 'body over a cap',
      status: 400,
      head: `POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1:${node.port}\r\nOrigin: http://127.0.0.1:${node.port}\r\n` +
        'Connection: close\r\n' +
        `Content-Type: application/json\r\nContent-Length: ${8 << 20}\r\n\r\n`,
      body: Buffer.alloc(8 << 20, ' '),
    },
  ];
  for (const c of cases) {
    const r = await send(node.port, c.head, c.body);
    assert.equal(r.status, c.status, `${c.name}: ${r.end} ${JSON.stringify(r.data.slice(0, 200))}`);
    assert.notEqual(r.end, 'ECONNRESET', `${c.name}: reset`);
  }
});
