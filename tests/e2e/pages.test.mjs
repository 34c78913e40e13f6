// Page serving over real sockets: the API base written into the pages, the
// page routes, and the embedded files with their types, ranges and
// conditional requests.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startNode, rawExchange, repoRoot } from './lib/harness.mjs';

const file = (name) => readFileSync(path.join(repoRoot, 'webapp', name));
const baseLine = (html) => /<meta name="vorn-api-base" content="([^"]*)">/.exec(html)?.[1];

describe('pages and embedded files', () => {
  let node;
  before(async () => { node = await startNode(); });
  after(() => node.stop());

  test('page routes serve the pages with the base written in, uncached', async () => {
    for (const [route, name] of [['/login', 'login.html'], ['/single_login', 'single_login.html']]) {
      const r = await node.fetch(route);
      assert.equal(r.status, 200, route);
      assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8');
      assert.equal(r.headers.get('cache-control'), 'no-cache');
      const body = await r.text();
      assert.equal(baseLine(body), '', route);
      assert.equal(body, file(name).toString().replace('content="__VORN_API_BASE__"', 'content=""'));
      assert.equal(Number(r.headers.get('content-length')), Buffer.byteLength(body));
    }
    const root = await node.fetch('/');
    assert.equal(root.status, 302);
    assert.equal(root.headers.get('location'), 'single_login');
  });

  test('HEAD of a page: its headers and length, no body', async () => {
    const get = await node.fetch('/single_login');
    const len = Buffer.byteLength(await get.text());
    const reply = await rawExchange(node.port, 'HEAD /single_login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    const [head, body] = reply.split('\r\n\r\n');
    assert.match(head, /^HTTP\/1\.1 200 /);
    assert.match(head, new RegExp(`\r\nContent-Length: ${len}(\r\n|$)`));
    assert.match(head, /\r\nContent-Type: text\/html; charset=utf-8(\r\n|$)/);
    assert.equal(body, '');
  });

  test('files by name: unchanged, typed with a charset, not cached by policy', async () => {
    const cases = [
      ['/login.html', 'login.html', 'text/html; charset=utf-8'],
      ['/shared.js', 'shared.js', 'text/javascript; charset=utf-8'],
      ['/login-widget.js', 'login-widget.js', 'text/javascript; charset=utf-8'],
      ['/styles.css', 'styles.css', 'text/css; charset=utf-8'],
    ];
    for (const [p, name, type] of cases) {
      const r = await node.fetch(p);
      assert.equal(r.status, 200, p);
      assert.equal(r.headers.get('content-type'), type, p);
      assert.equal(r.headers.get('cache-control'), null, p);
      assert.equal(r.headers.get('accept-ranges'), 'bytes', p);
      assert.match(r.headers.get('etag'), /^"[0-9a-f]{16}"$/, p);
      assert.deepEqual(Buffer.from(await r.arrayBuffer()), file(name), p);
    }
    // the file itself keeps its placeholder: the page library then uses an empty base
    assert.equal(baseLine(await (await node.fetch('/login.html')).text()), '__VORN_API_BASE__');
  });

  test('missing files, directories and index.html', async () => {
    for (const p of ['/nope.js', '/webapp/login.html', '/login.html/', '/sub/']) {
      const r = await node.fetch(p);
      assert.equal(r.status, 404, p);
      assert.equal(r.headers.get('content-type'), 'text/plain; charset=utf-8', p);
      assert.equal(await r.text(), '404 page not found\n', p);
    }
    const r = await node.fetch('/sub/index.html');
    assert.equal(r.status, 301);
    assert.equal(r.headers.get('location'), './');
    // the root directory reached by another method lists the files
    const list = await node.fetch('/', { method: 'POST' });
    assert.equal(list.status, 200);
    const html = await list.text();
    for (const n of ['login.html', 'shared.js', 'styles.css']) assert.ok(html.includes(`<a href="${n}">${n}</a>`), n);
  });

  test('byte ranges', async () => {
    const whole = file('shared.js');
    const size = whole.length;
    const range = (h, extra = {}) => node.fetch('/shared.js', { headers: { Range: h, ...extra } });
    let r = await range('bytes=0-9');
    assert.equal(r.status, 206);
    assert.equal(r.headers.get('content-range'), `bytes 0-9/${size}`);
    assert.equal(r.headers.get('content-length'), '10');
    assert.equal(r.headers.get('content-type'), 'text/javascript; charset=utf-8');
    assert.deepEqual(Buffer.from(await r.arrayBuffer()), whole.subarray(0, 10));
    r = await range('bytes=-5');
    assert.equal(r.status, 206);
    assert.deepEqual(Buffer.from(await r.arrayBuffer()), whole.subarray(size - 5));
    r = await range(`bytes=${size - 3}-`);
    assert.deepEqual(Buffer.from(await r.arrayBuffer()), whole.subarray(size - 3));
    r = await range(`bytes=${size}-`);
    assert.equal(r.status, 416);
    assert.equal(r.headers.get('content-range'), `bytes */${size}`);
    await r.arrayBuffer();
    for (const h of ['bytes=0-1,4-5', 'lines=1-2', 'bytes=x-y']) {
      r = await range(h);
      assert.equal(r.status, 200, h);
      assert.equal((await r.arrayBuffer()).byteLength, size, h);
    }
    // If-Range: the current tag keeps the range, any other asks for the whole file
    const etag = (await node.fetch('/shared.js')).headers.get('etag');
    r = await range('bytes=0-9', { 'If-Range': etag });
    assert.equal(r.status, 206);
    await r.arrayBuffer();
    r = await range('bytes=0-9', { 'If-Range': '"stale"' });
    assert.equal(r.status, 200);
    await r.arrayBuffer();
    r = await range('bytes=0-9', { 'If-Range': 'Tue, 15 Dec 2026 10:00:00 GMT' });
    assert.equal(r.status, 200);
    await r.arrayBuffer();
  });

  test('conditional requests against the content tag', async () => {
    const first = await node.fetch('/styles.css');
    const etag = first.headers.get('etag');
    await first.arrayBuffer();
    assert.notEqual(etag, (await node.fetch('/shared.js')).headers.get('etag'), 'each file its own tag');
    for (const inm of [etag, `"other", ${etag}`, `W/${etag}`, '*']) {
      const r = await node.fetch('/styles.css', { headers: { 'If-None-Match': inm } });
      assert.equal(r.status, 304, inm);
      assert.equal(r.headers.get('etag'), etag);
      assert.equal(await r.text(), '');
    }
    let r = await node.fetch('/styles.css', { headers: { 'If-None-Match': '"other"' } });
    assert.equal(r.status, 200);
    await r.arrayBuffer();
    r = await node.fetch('/styles.css', { headers: { 'If-Match': '"other"' } });
    assert.equal(r.status, 412);
    r = await node.fetch('/styles.css', { headers: { 'If-Match': etag } });
    assert.equal(r.status, 200);
    await r.arrayBuffer();
    // without a modification time, a date condition changes nothing
    r = await node.fetch('/styles.css', { headers: { 'If-Modified-Since': new Date(Date.now() + 86400e3).toUTCString() } });
    assert.equal(r.status, 200);
    await r.arrayBuffer();
    // a method that changes state gets 412 for a matching If-None-Match
    r = await node.fetch('/styles.css', { method: 'POST', headers: { 'If-None-Match': etag } });
    assert.equal(r.status, 412);
    const head = await rawExchange(node.port, `HEAD /styles.css HTTP/1.1\r\nHost: x\r\nIf-None-Match: ${etag}\r\nConnection: close\r\n\r\n`);
    assert.match(head, /^HTTP\/1\.1 304 /);
  });
});

describe('protections on every reply', () => {
  const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: https: http:; " +
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  const PAGE = {
    'content-security-policy': CSP,
    'x-frame-options': 'DENY',
    'referrer-policy': 'same-origin',
    'permissions-policy': 'accelerometer=(), camera=(), geolocation=(), gyroscope=(), magnetometer=(), microphone=(), payment=(), usb=()',
    'cross-origin-opener-policy': 'same-origin',
    'x-content-type-options': 'nosniff',
  };
  const ONLY_NOSNIFF = Object.fromEntries(Object.keys(PAGE).map((k) => [k, k === 'x-content-type-options' ? 'nosniff' : null]));
  let node;
  let cookie;
  before(async () => {
    node = await startNode({ args: ['-admin-password', 'Header-check-1'] });
    const r = await node.fetch('/api/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Origin: node.base },
      body: JSON.stringify({ username: 'admin', password: 'Header-check-1' }),
    });
    assert.equal(r.status, 200);
    cookie = r.headers.get('set-cookie').split(';')[0];
  });
  after(() => node.stop());

  test('each page, a static file, the icon, JSON and errors', async () => {
    const cases = [
      // path, signed in, status, headers wanted
      ['/login', false, 200, PAGE],
      ['/single_login', false, 200, PAGE],
      ['/lookuser?xcx=web_1', false, 200, PAGE],
      ['/batch_login', true, 200, PAGE],
      ['/account.html', false, 200, PAGE], // a page fetched by name is still a page
      ['/shared.js', false, 200, ONLY_NOSNIFF],
      ['/favicon.ico', false, 200, ONLY_NOSNIFF],
      ['/api/node/health', false, 200, ONLY_NOSNIFF],
      ['/api/node/single-login', false, 200, ONLY_NOSNIFF],
      ['/api/auth/me', false, 401, ONLY_NOSNIFF],
      ['/nope.js', false, 404, ONLY_NOSNIFF],
    ];
    for (const [p, signedIn, status, want] of cases) {
      const r = await node.fetch(p, { headers: signedIn ? { Cookie: cookie } : {} });
      await r.arrayBuffer();
      assert.equal(r.status, status, p);
      const got = Object.fromEntries(Object.keys(want).map((k) => [k, r.headers.get(k)]));
      assert.deepEqual(got, want, p);
    }
  });

  test('the icon is served as an icon and linked from every page, which holds nothing inline', async () => {
    const r = await node.fetch('/favicon.ico');
    assert.equal(r.headers.get('content-type'), 'image/x-icon');
    assert.deepEqual(Buffer.from(await r.arrayBuffer()), file('favicon.ico'));
    for (const name of ['login.html', 'single_login.html', 'batch_login.html', 'account.html']) {
      const html = file(name).toString();
      assert.match(html, /<link rel="icon" href="\.\/favicon\.ico"/, name);
      assert.doesNotMatch(html, /<script>|style=/, `${name}: nothing inline for the policy to refuse`);
    }
  });
});

describe('API base under a sub-path', () => {
  test('the cookie path gives the base; markup in it is escaped', async () => {
    for (const [cookiePath, want] of [['/vorn/', '/vorn'], [`/it's"<&>/`, '/it&#39;s&quot;&lt;&amp;&gt;'], ['/', '']]) {
      const node = await startNode({ args: ['-cookie-path', cookiePath] });
      try {
        for (const p of ['/login', '/single_login']) {
          const body = await (await node.fetch(p)).text();
          assert.equal(baseLine(body), want, `${cookiePath} ${p}`);
        }
      } finally {
        await node.stop();
      }
    }
  });
});
