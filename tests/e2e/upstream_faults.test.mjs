// A center server that misbehaves at the socket level, played by a raw TCP
// server: a malformed or oversized head, a reset mid-body, a stall, and
// connections closed right after a keep-alive reply. The caller gets a clean
// 502 or the relayed part of the reply, never a hang past the 30 s limit,
// and no broken pooled connection is used again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startNode } from './lib/harness.mjs';

let upstream;
let node;
const sockets = new Set();

// What the upstream does, by the request's path.
const behaviours = {
  '/api/f/malformed': (s) => s.end('HTTP/1.1 2x0 Nope\r\nContent-Length: 0\r\n\r\n'),
  '/api/f/bad-length': (s) => s.end('HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nhello'),
  '/api/f/huge-head': (s) => s.end(`HTTP/1.1 200 OK\r\nX-Big: ${'h'.repeat(2 << 20)}\r\n\r\n`),
  '/api/f/reset-head': (s) => s.resetAndDestroy(),
  // Promises a body (large: streamed with its length; small: held back by
  // the node), sends 1000 bytes of it, then resets.
  '/api/f/reset-body': (s, q) => {
    s.write(`HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ${new URLSearchParams(q).get('n')}\r\n\r\n${'a'.repeat(1000)}`, () =>
      setTimeout(() => s.resetAndDestroy(), 50));
  },
  '/api/f/stall': () => {},
  // A keep-alive reply, then the connection closes while it idles in the pool.
  '/api/f/then-close': (s) => {
    s.write('HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{"ok":true}\n', () =>
      setTimeout(() => s.destroy(), 20));
  },
};

before(async () => {
  upstream = net.createServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
    let head = '';
    s.on('data', (d) => {
      head += d.toString('latin1');
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      const [path, query] = head.slice(0, head.indexOf('\r\n')).split(' ')[1].split('?');
      head = '';
      (behaviours[path] ?? ((x) => x.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n')))(s, query);
    });
  });
  await new Promise((r) => upstream.listen(0, '127.0.0.1', r));
  node = await startNode({ centerBase: `http://127.0.0.1:${upstream.address().port}` });
});

after(async () => {
  await node?.stop();
  for (const s of sockets) s.destroy();
  await new Promise((r) => upstream.close(r));
});

// One request on a fresh caller connection; the raw bytes that came back.
function raw(path, { method = 'GET', body = '', timeoutMs = 40000 } = {}) {
  return new Promise((resolve) => {
    const c = net.connect(node.port, '127.0.0.1');
    const start = Date.now();
    const parts = [];
    const t = setTimeout(() => c.destroy(), timeoutMs);
    c.on('data', (d) => parts.push(d));
    c.on('error', () => {});
    c.on('close', () => {
      clearTimeout(t);
      const data = Buffer.concat(parts).toString('utf8');
      resolve({ data, ms: Date.now() - start, status: Number(/^HTTP\/1\.1 (\d{3})/.exec(data)?.[1] ?? 0) });
    });
    c.write(`${method} ${path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
  });
}

test('a broken reply head is a clean 502; the log names the cause', async () => {
  for (const path of ['/api/f/malformed', '/api/f/bad-length', '/api/f/huge-head', '/api/f/reset-head']) {
    const r = await raw(path);
    assert.equal(r.status, 502, `${path}: ${r.data.slice(0, 300)}`);
    assert.match(r.data, /\{"detail":"总服务器不可达"\}/, path);
    await node.waitForLog(new RegExp(`\\[node\\] 总服务器不可达: \\S+ http://[^ ]*${path.replace(/[/.-]/g, '\\$&')}: `));
  }
});

test('a reply reset mid-body: its status and the part that came, then a visible cut', async () => {
  for (const promised of [100000, 5000]) {
    const r = await raw(`/api/f/reset-body?n=${promised}`);
    assert.equal(r.status, 200, `${promised}: ${r.data.slice(0, 400)}`);
    const head = r.data.slice(0, r.data.indexOf('\r\n\r\n'));
    const body = r.data.slice(head.length + 4);
    assert.match(body, /a{1000}/, `${promised}`);
    // Never framed as complete: fewer bytes than the length it declares, or
    // chunked without the last chunk.
    const declared = /Content-Length: (\d+)/i.exec(head);
    if (declared) {
      assert.ok(Number(declared[1]) > body.length, `${promised}: ${head}`);
    } else {
      assert.match(head, /Transfer-Encoding: chunked/i, `${promised}`);
      assert.doesNotMatch(body, /\r\n0\r\n\r\n$/, `${promised}`);
    }
  }
});

test('connections the upstream closed in the pool are never used again', async () => {
  for (let i = 0; i < 6; i++) {
    const method = i % 2 ? 'POST' : 'GET';
    const r = await raw('/api/f/then-close', { method, body: method === 'POST' ? '{"n":1}' : '' });
    assert.equal(r.status, 200, `${method} #${i}: ${r.data.slice(0, 300)}`);
    await new Promise((res) => setTimeout(res, 60));
  }
});

test('an upstream that never answers: 502 at the 30 s limit, not later', { timeout: 45000 }, async () => {
  const r = await raw('/api/f/stall');
  assert.equal(r.status, 502, r.data.slice(0, 300));
  await node.waitForLog(/\[node\] 总服务器不可达: .*\/api\/f\/stall: .*timeout/);
  assert.ok(r.ms >= 29000 && r.ms < 33000, `answered after ${r.ms} ms`);
  // The node serves on.
  assert.equal((await raw('/api/f/then-close')).status, 200);
});
