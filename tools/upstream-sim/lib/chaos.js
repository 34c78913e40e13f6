'use strict';
// Seeded fault injection for chaos and soak runs. Every request that reaches
// a chaotic server takes one draw from a small PRNG, so the same seed and the
// same order of requests replay the same faults.

const { sendDetail } = require('./util');
const { EXPIRE_REASONS } = require('./power');

// Order matters: one draw in [0, 1) is compared with the running sum of the
// rates in this order.
const FAULTS = ['latency', 'resetHead', 'resetBody', 'status5xx', 'trickle', 'tokenExpired'];
const STATUSES_5XX = [500, 502, 503, 504];
const METERED_PATHS = new Set(['/searchherobyadcode', '/searchrolenameinfo']);
const SERVERS = ['center', 'power'];

const DEFAULTS = {
  seed: 1,
  servers: SERVERS,
  latency: 0,
  latencyMs: 1000,
  resetHead: 0,
  resetBody: 0,
  status5xx: 0,
  trickle: 0,
  trickleMs: 1500,
  tokenExpired: 0,
};

class ChaosError extends Error {}

function check(cond, msg) {
  if (!cond) throw new ChaosError(msg);
}

// mulberry32: tiny, fast, and good enough to spread faults evenly.
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function normalize(opts) {
  check(opts !== null && typeof opts === 'object' && !Array.isArray(opts), 'chaos must be a JSON object');
  for (const k of Object.keys(opts)) check(Object.hasOwn(DEFAULTS, k), `unknown chaos key: ${k}`);
  const c = { ...DEFAULTS, ...opts };
  check(Number.isInteger(c.seed) && c.seed >= 0 && c.seed <= 0xffffffff, 'chaos seed must be an integer from 0 to 4294967295');
  check(Array.isArray(c.servers) && c.servers.length > 0 && c.servers.every((s) => SERVERS.includes(s)),
    `chaos servers must be a list of ${SERVERS.join(', ')}`);
  let sum = 0;
  for (const f of FAULTS) {
    check(typeof c[f] === 'number' && c[f] >= 0 && c[f] <= 1, `chaos rate ${f} must be a number from 0 to 1`);
    sum += c[f];
  }
  check(sum <= 1 + 1e-9, 'chaos rates add up to more than 1');
  for (const k of ['latencyMs', 'trickleMs']) check(Number.isInteger(c[k]) && c[k] >= 0 && c[k] <= 600000, `chaos ${k} must be milliseconds from 0 to 600000`);
  return c;
}

function createChaos(rt) {
  let config = null;
  let next = null;
  let injected = {};

  function set(opts) {
    if (opts === null || opts === undefined || opts === false) {
      config = null;
      next = null;
      return view();
    }
    config = normalize(opts);
    next = prng(config.seed);
    injected = Object.fromEntries(FAULTS.map((f) => [f, 0]));
    return view();
  }

  function view() {
    return { chaos: config, injected };
  }

  function draw(server, path) {
    if (!config || !config.servers.includes(server)) return null;
    const u = next();
    let acc = 0;
    for (const f of FAULTS) {
      acc += config[f];
      if (u < acc) {
        // Only the metered calls know what an expired token is.
        if (f === 'tokenExpired' && !(server === 'power' && METERED_PATHS.has(path))) return null;
        return f;
      }
    }
    return null;
  }

  // Sends the first half of the reply's first bytes, then resets: the
  // reply's head promised more than ever comes. The pause lets the peer read
  // what came first (a reset drops unread bytes).
  function cutMidReply(req, res) {
    const write = res.write.bind(res);
    let cut = false;
    const cutNow = (chunk, enc) => {
      if (cut) return true;
      cut = true;
      const buf = chunk == null || typeof chunk === 'function' ? Buffer.alloc(0) : Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk, enc);
      if (!res.headersSent && !res.hasHeader('content-length')) res.setHeader('Content-Length', String(buf.length + 1));
      write(buf.subarray(0, buf.length >> 1), () => rt.setTimer(() => req.socket.resetAndDestroy(), 50));
      return true;
    };
    res.write = cutNow;
    res.end = (chunk, enc) => {
      cutNow(chunk, enc);
      return res;
    };
  }

  // Holds the reply's bytes and lets them out in ten slices over `ms`.
  function trickle(req, res, ms) {
    const write = res.write.bind(res);
    const end = res.end.bind(res);
    const parts = [];
    const hold = (chunk, enc) => {
      if (chunk != null && typeof chunk !== 'function') parts.push(Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk, enc));
      return true;
    };
    res.write = hold;
    res.end = (chunk, enc) => {
      hold(chunk, enc);
      const all = Buffer.concat(parts);
      const slices = 10;
      const size = Math.ceil(all.length / slices) || 0;
      let i = 0;
      const step = () => {
        if (res.destroyed) return;
        if (i >= slices - 1 || size === 0) return end(all.subarray(i * size));
        write(all.subarray(i * size, (i + 1) * size));
        i++;
        rt.setTimer(step, Math.floor(ms / slices));
      };
      step();
      return res;
    };
  }

  // Applies the drawn fault. Returns true when the reply is settled here;
  // otherwise `go` is called (at once or later) to build the normal reply,
  // possibly with its writes wrapped.
  function apply(server, req, res, go) {
    const f = draw(server, req.sim.path);
    if (!f) return go();
    injected[f]++;
    req.sim.entry.chaos = f;
    res.setHeader('X-Sim-Chaos', f);
    switch (f) {
      case 'latency': {
        const ms = Math.round(config.latencyMs * (0.5 + next()));
        const t = rt.setTimer(go, ms);
        res.on('close', () => rt.clearTimer(t));
        return;
      }
      case 'resetHead':
        req.socket.resetAndDestroy();
        return;
      case 'resetBody':
        cutMidReply(req, res);
        return go();
      case 'status5xx': {
        const status = STATUSES_5XX[Math.floor(next() * STATUSES_5XX.length)];
        return sendDetail(res, status, `sim chaos ${status}`);
      }
      case 'trickle':
        trickle(req, res, config.trickleMs);
        return go();
      case 'tokenExpired':
        return sendDetail(res, EXPIRE_REASONS.expired.status, EXPIRE_REASONS.expired.detail);
    }
  }

  return { set, view, apply };
}

module.exports = { createChaos, ChaosError, FAULTS, STATUSES_5XX, DEFAULTS: DEFAULTS, prng };
