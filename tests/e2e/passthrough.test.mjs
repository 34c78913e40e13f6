// The passthrough: every /api/ request no node route takes goes to the center
// server (the simulator here) and its reply comes back as it is.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import crypto from 'node:crypto';
import zlib from 'node:zlib';
import { startNode, startSim, freePort, waitFor } from './lib/harness.mjs';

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

// One request on its own connection; resolves with status, headers in
// arrival order and the body as a Buffer.
function request(port, { method = 'GET', path, headers = {}, body, bodyChunks } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        const raw = [];
        for (let i = 0; i < res.rawHeaders.length; i += 2) raw.push([res.rawHeaders[i], res.rawHeaders[i + 1]]);
        resolve({ status: res.statusCode, headers: res.headers, rawHeaders: raw, body: Buffer.concat(parts) });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    if (bodyChunks) {
      for (const c of bodyChunks) req.write(c);
      req.end();
    } else {
      req.end(body);
    }
  });
}

const json = (r) => JSON.parse(r.body.toString('utf8'));
const names = (raw) => raw.map(([k]) => k.toLowerCase());

test('query re-sorted, escaped path kept, no "?" without a query', async () => {
  const cases = [
    { path: '/api/sim/echo', url: '/api/sim/echo', rawQuery: null },
    { path: '/api/sim/echo?', url: '/api/sim/echo', rawQuery: null },
    { path: '/api/sim/echo?b=2&a=1&b=1&bad=%zz&c=x+y', url: '/api/sim/echo?a=1&b=2&b=1&c=x+y', rawQuery: 'a=1&b=2&b=1&c=x+y' },
    { path: '/api/sim/echo/a%3Fb%2Fc?z=%E4%B8%AD', url: '/api/sim/echo/a%3Fb%2Fc?z=%E4%B8%AD', rawQuery: 'z=%E4%B8%AD' },
  ];
  for (const c of cases) {
    const r = await request(node.port, { path: c.path });
    assert.equal(r.status, 200, c.path);
    const e = json(r);
    assert.equal(e.url, c.url, c.path);
    assert.equal(e.rawQuery, c.rawQuery, c.path);
  }
});

test('request headers: hop-by-hop and Host not forwarded, the node frames the body', async () => {
  const r = await request(node.port, {
    method: 'POST',
    path: '/api/sim/echo',
    headers: {
      Host: 'node.example:8443',
      Connection: 'keep-alive, X-Hop',
      'X-Hop': 'private to this hop',
      'Keep-Alive': 'timeout=5',
      TE: 'trailers',
      'Proxy-Authorization': 'Basic eDp5',
      'X-End': 'kept',
      'Content-Type': 'text/plain',
    },
    body: 'hello',
  });
  const e = json(r);
  const got = names(e.rawHeaders);
  for (const hop of ['connection', 'x-hop', 'keep-alive', 'te', 'trailer', 'proxy-authorization', 'transfer-encoding', 'upgrade']) {
    assert.ok(!got.includes(hop), `${hop} reached the upstream: ${JSON.stringify(e.rawHeaders)}`);
  }
  assert.equal(e.headers.host, new URL(sim.centerUrl).host);
  assert.equal(e.headers['x-end'], 'kept');
  assert.equal(e.headers['content-type'], 'text/plain');
  assert.deepEqual(e.rawHeaders.filter(([k]) => k.toLowerCase() === 'content-length'), [['Content-Length', '5']]);
  assert.equal(e.body, 'hello');

  // A GET without a content type arrives typed as JSON with an empty body.
  const g = json(await request(node.port, { path: '/api/sim/echo' }));
  assert.equal(g.method, 'GET');
  assert.equal(g.headers['content-type'], 'application/json');
  assert.equal(g.bodyBytes, 0);
});

test('reply: statuses, headers and bodies relayed as they are, hop-by-hop dropped', async () => {
  sim.script({
    server: 'center',
    path: '/api/sim/scripted',
    status: 500,
    headers: { 'X-Up': 'u', 'Keep-Alive': 'timeout=99', 'Proxy-Authenticate': 'Basic', Upgrade: 'h2c' },
    body: { detail: 'upstream broke' },
  });
  const s = await request(node.port, { path: '/api/sim/scripted' });
  assert.equal(s.status, 500);
  assert.deepEqual(json(s), { detail: 'upstream broke' });
  assert.equal(s.headers['x-up'], 'u');
  for (const hop of ['keep-alive', 'proxy-authenticate', 'upgrade']) {
    assert.ok(!names(s.rawHeaders).includes(hop), `${hop} reached the caller`);
  }

  for (const code of [404, 500, 503]) {
    const r = await request(node.port, { path: `/api/sim/status/${code}` });
    assert.equal(r.status, code);
    assert.equal(r.headers['x-sim-status'], String(code));
    assert.deepEqual(json(r), { detail: `sim status ${code}`, status: code });
  }

  // A node path with a method its route does not take goes upstream too.
  const before = sim.requests({ path: '/api/node/health', method: 'POST' }).length;
  const h = await request(node.port, { method: 'POST', path: '/api/node/health' });
  assert.equal(h.status, 404);
  assert.equal(sim.requests({ path: '/api/node/health', method: 'POST' }).length, before + 1);
});

test('redirects are followed with the method rules of a browser', async () => {
  const cases = [
    { method: 'GET', q: 'status=302&hops=3', want: 'GET', body: '' },
    { method: 'POST', q: 'status=307', want: 'POST', body: '{"a":1}' },
    { method: 'POST', q: 'status=308&relative=1', want: 'POST', body: '{"a":1}' },
    { method: 'POST', q: 'status=303', want: 'GET', body: '' },
    { method: 'POST', q: 'status=301', want: 'GET', body: '' },
  ];
  for (const c of cases) {
    const r = await request(node.port, {
      method: c.method,
      path: `/api/sim/redirect?to=/api/sim/echo&${c.q}`,
      body: c.method === 'POST' ? '{"a":1}' : undefined,
    });
    assert.equal(r.status, 200, c.q);
    const e = json(r);
    assert.equal(e.path, '/api/sim/echo', c.q);
    assert.equal(e.method, c.want, c.q);
    assert.equal(e.body, c.body, c.q);
  }
});

test('bodies stream both ways and Accept-Encoding decides the encoding', async () => {
  // A chunked upload of 24 MiB reaches the upstream whole.
  const piece = crypto.randomBytes(1 << 20);
  const chunks = Array.from({ length: 24 }, () => piece);
  const sha = crypto.createHash('sha256');
  for (const c of chunks) sha.update(c);
  const up = json(await request(node.port, { method: 'PUT', path: '/api/sim/sink', bodyChunks: chunks }));
  assert.deepEqual(up, { bytes: 24 << 20, sha256: sha.digest('hex') });

  for (const chunked of ['0', '1']) {
    const r = await request(node.port, { path: `/api/sim/big?bytes=${5 << 20}&chunked=${chunked}` });
    assert.equal(r.status, 200);
    assert.equal(r.body.length, 5 << 20, `chunked=${chunked}`);
    assert.equal(r.body.subarray(0, 16).toString(), '0123456789abcdef');
  }

  const plain = await request(node.port, { path: '/api/sim/gzip?size=4096' });
  assert.equal(plain.headers['content-encoding'], undefined);
  assert.equal(json(plain).message, 'compressible reply');
  const packed = await request(node.port, { path: '/api/sim/gzip?size=4096', headers: { 'Accept-Encoding': 'gzip' } });
  assert.equal(packed.headers['content-encoding'], 'gzip');
  assert.equal(JSON.parse(zlib.gunzipSync(packed.body)).message, 'compressible reply');
});

test('a caller who leaves mid-reply cancels the upstream request', async () => {
  const path = '/api/sim/stream?chunks=200&interval=50';
  await new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port: node.port, path, agent: false }, (res) => {
      res.once('data', () => {
        req.destroy();
        resolve();
      });
    });
    req.on('error', () => {});
    req.on('close', resolve);
    req.end();
  });
  const entry = await waitFor(
    () => sim.requests({ path: '/api/sim/stream' }).find((e) => e.aborted),
    { what: 'the upstream stream to be abandoned' },
  );
  assert.ok(entry.chunksSent < 200, `the upstream sent all ${entry.chunksSent} chunks`);
});

test('an upstream that is down gives 502 with the reason', async () => {
  const deadPort = await freePort();
  const lone = await startNode({ centerBase: `http://127.0.0.1:${deadPort}` });
  try {
    const r = await request(lone.port, { path: '/api/anything?x=1' });
    assert.equal(r.status, 502);
    assert.equal(r.headers['content-type'], 'application/json; charset=UTF-8');
    // the cause, with the upstream's address, goes only to the log
    assert.equal(json(r).detail, '总服务器不可达');
    await lone.waitForLog(/\[node\] 总服务器不可达: GET http:\/\/127\.0\.0\.1:\d+\/api\/anything\?x=1: .*connect/);
  } finally {
    await lone.stop();
  }
});
