'use strict';
// Small helpers shared by the simulator's handlers: JSON replies, request
// parameters, deterministic pseudo data and a tiny PNG encoder.

const crypto = require('node:crypto');
const zlib = require('node:zlib');

const JSON_TYPE = 'application/json; charset=utf-8';

function sendJSON(res, status, obj, headers = {}) {
  const body = Buffer.from(JSON.stringify(obj) + '\n');
  res.writeHead(status, { 'Content-Type': JSON_TYPE, 'Content-Length': body.length, ...headers });
  res.end(body);
}

function sendDetail(res, status, detail) {
  sendJSON(res, status, { detail });
}

function notFound(res) {
  sendDetail(res, 404, 'Not Found');
}

function methodNotAllowed(res, allowed) {
  sendJSON(res, 405, { detail: 'Method Not Allowed' }, { Allow: allowed.join(', ') });
}

// Decodes a request body as JSON object or form; anything else gives {}.
function bodyObject(req) {
  const text = req.sim.bodyText;
  if (!text) return {};
  const type = String(req.headers['content-type'] || '').toLowerCase();
  if (type.includes('application/x-www-form-urlencoded')) {
    return Object.fromEntries(new URLSearchParams(text));
  }
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

// Query values, overridden by body members of the same name.
function params(req) {
  const out = {};
  for (const [k, v] of req.sim.url.searchParams) if (!(k in out)) out[k] = v;
  const body = bodyObject(req);
  for (const [k, v] of Object.entries(body)) if (v !== undefined && v !== null) out[k] = v;
  return out;
}

function text(v) {
  if (v === undefined || v === null) return '';
  return String(v).trim();
}

function bearer(req) {
  const h = String(req.headers.authorization || '');
  const m = /^Bearer\s+(.+)$/i.exec(h.trim());
  return m ? m[1].trim() : '';
}

function sha256(s) {
  return crypto.createHash('sha256').update(String(s)).digest('hex');
}

// A stream of pseudo-random integers fixed by a seed, so the same account
// always shows the same roles, cards and shop.
function rng(seed) {
  let counter = 0;
  let pool = '';
  return function next(max) {
    if (pool.length < 8) pool += sha256(`${seed}#${counter++}`);
    const n = parseInt(pool.slice(0, 8), 16);
    pool = pool.slice(8);
    return max ? n % max : n;
  };
}

function randomHex(bytes) {
  return crypto.randomBytes(bytes).toString('hex');
}

// --- PNG ---------------------------------------------------------------

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// pixel(x, y) → [r, g, b]; 8-bit truecolour, no alpha.
function encodePNG(width, height, pixel) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let o = 0;
  for (let y = 0; y < height; y++) {
    raw[o++] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x, y);
      raw[o++] = r;
      raw[o++] = g;
      raw[o++] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // truecolour
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A QR-looking picture (finder squares plus seeded noise); it encodes nothing.
function qrPNG(seed) {
  const modules = 25;
  const scale = 4;
  const quiet = 3;
  const side = (modules + 2 * quiet) * scale;
  const next = rng(seed);
  const bits = [];
  for (let i = 0; i < modules * modules; i++) bits.push(next(2) === 1);
  const finder = (mx, my) => {
    for (const [ox, oy] of [[0, 0], [modules - 7, 0], [0, modules - 7]]) {
      const x = mx - ox;
      const y = my - oy;
      if (x >= 0 && x < 7 && y >= 0 && y < 7) {
        const ring = Math.min(x, y, 6 - x, 6 - y);
        return ring !== 1;
      }
      if (x >= -1 && x <= 7 && y >= -1 && y <= 7) return false;
    }
    return undefined;
  };
  return encodePNG(side, side, (px, py) => {
    const mx = Math.floor(px / scale) - quiet;
    const my = Math.floor(py / scale) - quiet;
    if (mx < 0 || my < 0 || mx >= modules || my >= modules) return [255, 255, 255];
    const f = finder(mx, my);
    const dark = f === undefined ? bits[my * modules + mx] : f;
    return dark ? [0, 0, 0] : [255, 255, 255];
  });
}

// A small flat icon as a data URL, so pages never reach outside loopback.
function iconDataURL(seed) {
  const next = rng(seed);
  const c = [64 + next(160), 64 + next(160), 64 + next(160)];
  const png = encodePNG(16, 16, (x, y) => (x + y) % 7 === 0 ? [255, 255, 255] : c);
  return 'data:image/png;base64,' + png.toString('base64');
}

module.exports = {
  JSON_TYPE,
  sendJSON,
  sendDetail,
  notFound,
  methodNotAllowed,
  bodyObject,
  params,
  text,
  bearer,
  sha256,
  rng,
  randomHex,
  encodePNG,
  qrPNG,
  iconDataURL,
};
