'use strict';
// Endpoints for testing relays, served on both ports under /api/sim/: echo,
// redirects, a slow stream, a big body, a body sink, fixed statuses, gzip.

const zlib = require('node:zlib');
const { sendJSON, text, iconDataURL } = require('./util');

const MAX_BIG = 16 * 1024 ** 3;
const PATTERN = Buffer.from('0123456789abcdef');

function intParam(sp, name, def, min, max) {
  const v = sp.get(name);
  if (v === null || v === '') return def;
  const n = Number(v);
  if (!Number.isFinite(n)) return def;
  return Math.min(max, Math.max(min, Math.trunc(n)));
}

// What the simulator saw of a request, as the echo endpoint returns it.
function describe(req) {
  const e = req.sim.entry;
  return {
    server: e.server,
    method: e.method,
    url: e.url,
    path: e.path,
    rawQuery: e.rawQuery,
    query: e.query,
    queryAll: e.queryAll,
    headers: e.headers,
    rawHeaders: e.rawHeaders,
    httpVersion: e.httpVersion,
    body: e.body,
    bodyBytes: e.bodyBytes,
    bodySha256: e.bodySha256,
    bodyTruncated: e.bodyTruncated,
  };
}

function echo(req, res) {
  sendJSON(res, 200, describe(req), { 'X-Sim-Echo': '1' });
}

function selfOrigin(req) {
  const a = req.socket.address();
  const host = a.family === 'IPv6' ? `[${a.address}]` : a.address;
  return `http://${host}:${a.port}`;
}

function redirect(req, res) {
  const sp = req.sim.url.searchParams;
  const status = [301, 302, 303, 307, 308].includes(Number(sp.get('status'))) ? Number(sp.get('status')) : 302;
  let to = text(sp.get('to')) || '/api/sim/echo';
  // Only same-origin targets: the simulator never points anywhere else.
  if (!to.startsWith('/') || to.startsWith('//')) to = '/api/sim/echo';
  const hops = intParam(sp, 'hops', 1, 1, 100);
  if (hops > 1) {
    const next = new URLSearchParams(sp);
    next.set('hops', String(hops - 1));
    to = '/api/sim/redirect?' + next.toString();
  }
  const location = sp.get('relative') === '1' ? to : selfOrigin(req) + to;
  sendJSON(res, status, { redirect: location }, { Location: location });
}

function stream(rt) {
  return (req, res) => {
    const sp = req.sim.url.searchParams;
    const chunks = intParam(sp, 'chunks', 10, 1, 100000);
    const interval = intParam(sp, 'interval', 200, 0, 600000);
    const size = intParam(sp, 'size', 0, 0, 1 << 20);
    const entry = req.sim.entry;
    entry.chunksSent = 0;
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' });
    let timer = null;
    res.on('close', () => rt.clearTimer(timer));
    const send = () => {
      if (res.destroyed || res.writableEnded) return;
      const i = entry.chunksSent + 1;
      const line = `chunk ${i}/${chunks}\n`;
      res.write(size > line.length ? line + '.'.repeat(size - line.length - 1) + '\n' : line);
      entry.chunksSent = i;
      if (i >= chunks) res.end();
      else timer = rt.setTimer(send, interval);
    };
    send();
  };
}

function big(req, res) {
  const sp = req.sim.url.searchParams;
  const total = intParam(sp, 'bytes', 1 << 20, 0, MAX_BIG);
  const size = intParam(sp, 'chunk', 65536, 1, 1 << 24);
  const block = Buffer.alloc(size);
  for (let i = 0; i < size; i += PATTERN.length) PATTERN.copy(block, i);
  const headers = { 'Content-Type': 'application/octet-stream' };
  if (sp.get('chunked') !== '1') headers['Content-Length'] = total;
  res.writeHead(200, headers);
  let sent = 0;
  const pump = () => {
    // Backpressure: wait for 'drain' rather than buffering the whole body.
    while (sent < total && !res.destroyed) {
      const n = Math.min(size, total - sent);
      sent += n;
      req.sim.entry.bytesSent = sent;
      if (!res.write(n === size ? block : block.subarray(0, n))) {
        res.once('drain', pump);
        return;
      }
    }
    if (!res.destroyed) res.end();
  };
  pump();
}

function sink(req, res) {
  const e = req.sim.entry;
  sendJSON(res, 200, { bytes: e.bodyBytes, sha256: e.bodySha256 });
}

function fixedStatus(req, res) {
  const code = Number(req.sim.path.slice('/api/sim/status/'.length));
  if (!Number.isInteger(code) || code < 200 || code > 599) return sendJSON(res, 400, { detail: '状态码应在 200 到 599 之间' });
  if (code === 204 || code === 304) {
    res.writeHead(code, { 'X-Sim-Status': String(code) });
    return res.end();
  }
  sendJSON(res, code, { detail: `sim status ${code}`, status: code }, { 'X-Sim-Status': String(code) });
}

function gzip(req, res) {
  const size = intParam(req.sim.url.searchParams, 'size', 2048, 0, 1 << 24);
  const body = Buffer.from(JSON.stringify({ message: 'compressible reply', filler: 'z'.repeat(size) }) + '\n');
  const wants = /\bgzip\b/i.test(String(req.headers['accept-encoding'] || ''));
  const out = wants ? zlib.gzipSync(body) : body;
  const headers = { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': out.length, Vary: 'Accept-Encoding' };
  if (wants) headers['Content-Encoding'] = 'gzip';
  res.writeHead(200, headers);
  res.end(out);
}

// The icon of a seed as a PNG file (the pictures of remotePictures).
function picture(req, res) {
  const seed = decodeURIComponent(req.sim.path.slice('/api/sim/picture/'.length).replace(/\.png$/, ''));
  const png = Buffer.from(iconDataURL(seed).split(',')[1], 'base64');
  res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': png.length, 'Cache-Control': 'max-age=3600' });
  res.end(png);
}

function createProbes(rt) {
  const exact = {
    '/api/sim/echo': echo,
    '/api/search/echo': echo,
    '/api/sim/redirect': redirect,
    '/api/sim/stream': stream(rt),
    '/api/sim/big': big,
    '/api/sim/sink': sink,
    '/api/sim/gzip': gzip,
  };
  return function handle(req, res) {
    const p = req.sim.path;
    const fn = exact[p] || (p.startsWith('/api/sim/echo/') ? echo : p.startsWith('/api/sim/status/') ? fixedStatus :
      p.startsWith('/api/sim/picture/') ? picture : null);
    if (!fn) return false;
    fn(req, res);
    return true;
  };
}

module.exports = { createProbes, describe };
