#!/usr/bin/env node
'use strict';
// Loopback simulator of the two upstream services of the node: the center
// server and the power service, each on its own port, with a control API
// under /__sim/ on the center port. No npm dependencies.

const http = require('node:http');
const crypto = require('node:crypto');
const { createCenter } = require('./lib/center');
const { createPower } = require('./lib/power');
const { createProbes } = require('./lib/probes');
const { createControl, replyScripted } = require('./lib/control');
const { createChaos } = require('./lib/chaos');
const { sendDetail, notFound } = require('./lib/util');

const CONTROL_PREFIX = '/__sim/';
const CONTROL_BODY_CAP = 16 << 20;

const DEFAULTS = {
  serviceKey: 'sim-service-key',
  loginPolls: { waiting: 1, scanned: 1 },
  qrTtlSeconds: 300,
  phoneCode: '123456',
  strictXcx: false,
  phoneVerifyData: true,
  log: true,
  logLimit: 10000,
  bodyCap: 1 << 20,
  remotePictures: false,
};

function isLoopback(host) {
  return host === 'localhost' || host === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

function initialConfig(opts) {
  const c = { ...DEFAULTS, loginPolls: { ...DEFAULTS.loginPolls, ...(opts.loginPolls || {}) } };
  for (const k of ['serviceKey', 'qrTtlSeconds', 'phoneCode', 'strictXcx', 'phoneVerifyData', 'log', 'logLimit', 'bodyCap', 'remotePictures']) {
    if (opts[k] !== undefined) c[k] = opts[k];
  }
  return c;
}

function pairs(raw) {
  const out = [];
  for (let i = 0; i < raw.length; i += 2) out.push([raw[i], raw[i + 1]]);
  return out;
}

function firstValues(sp) {
  const q = {};
  for (const [k, v] of sp) if (!(k in q)) q[k] = v;
  return q;
}

function allValues(sp) {
  const q = {};
  for (const [k, v] of sp) (q[k] ||= []).push(v);
  return q;
}

// Starts both servers. Resolves to { centerUrl, powerUrl, close(), ... }.
async function start(opts = {}) {
  const host = opts.host || '127.0.0.1';
  if (!isLoopback(host)) throw new Error(`host ${host} is not a loopback address`);
  const startConfig = initialConfig(opts);

  const state = {
    config: structuredClone(startConfig),
    users: new Map(),
    sessions: new Map(),
    expired: new Map(),
    scripts: [],
    nextScriptId: 1,
    log: [],
    seq: 0,
  };

  const timers = new Set();
  const rt = {
    setTimer(fn, ms) {
      const t = setTimeout(() => {
        timers.delete(t);
        fn();
      }, ms);
      timers.add(t);
      return t;
    },
    clearTimer(t) {
      if (!t) return;
      clearTimeout(t);
      timers.delete(t);
    },
  };

  function resetAll() {
    state.config = structuredClone(startConfig);
    chaos.set(opts.chaos);
    state.users.clear();
    state.sessions.clear();
    state.expired.clear();
    state.scripts = [];
    state.log = [];
  }

  const center = createCenter(state);
  const power = createPower(state, center);
  const probes = createProbes(rt);
  const chaos = createChaos(rt);
  chaos.set(opts.chaos);
  const control = createControl(state, center, resetAll, chaos);
  const verbose = Boolean(opts.verbose);

  function record(entry) {
    if (!state.config.log) return;
    state.log.push(entry);
    const over = state.log.length - state.config.logLimit;
    if (over > 0) state.log.splice(0, over);
  }

  function dispatch(server, req, res) {
    if (server === 'center' && req.sim.path.startsWith(CONTROL_PREFIX)) return control.handle(req, res, rt);
    record(req.sim.entry);
    res.setHeader('X-Sim-Request', String(req.sim.entry.seq));
    chaos.apply(server, req, res, () => {
      try {
        serve(server, req, res);
      } catch (err) {
        fail(res, err);
      }
    });
  }

  function fail(res, err) {
    if (!res.headersSent) sendDetail(res, 500, 'simulator error: ' + err.message);
    else res.destroy();
  }

  function serve(server, req, res) {
    if (res.destroyed) return;
    const script = control.findScript(server, req);
    if (script) {
      req.sim.entry.scripted = script.id;
      return replyScripted(rt, req, res, script);
    }
    if (probes(req, res)) return;
    const handled = server === 'center' ? center.handle(req, res) : power.handle(req, res);
    if (!handled) notFound(res);
  }

  function intake(server) {
    return (req, res) => {
      const rawPath = req.url.split('?')[0];
      const qAt = req.url.indexOf('?');
      const isControl = server === 'center' && rawPath.startsWith(CONTROL_PREFIX);
      if (rawPath === '/api/sim/early') return earlyReply(req, res);
      const cap = isControl ? CONTROL_BODY_CAP : state.config.bodyCap;
      const hash = crypto.createHash('sha256');
      const parts = [];
      let kept = 0;
      let total = 0;
      req.on('data', (c) => {
        total += c.length;
        hash.update(c);
        if (kept < cap) {
          const take = c.subarray(0, cap - kept);
          parts.push(take);
          kept += take.length;
        }
      });
      req.on('error', () => {});
      req.on('end', () => {
        const url = new URL(req.url, 'http://sim.invalid');
        const bodyText = Buffer.concat(parts).toString('utf8');
        const now = Date.now();
        const entry = {
          seq: isControl ? 0 : ++state.seq,
          server,
          time: new Date(now).toISOString(),
          t: now,
          method: req.method,
          url: req.url,
          path: rawPath,
          rawQuery: qAt < 0 ? null : req.url.slice(qAt + 1),
          query: firstValues(url.searchParams),
          queryAll: allValues(url.searchParams),
          headers: req.headers,
          rawHeaders: pairs(req.rawHeaders),
          httpVersion: req.httpVersion,
          body: bodyText,
          bodyBytes: total,
          bodySha256: hash.digest('hex'),
          bodyTruncated: total > kept,
          status: null,
          scripted: null,
          chaos: null,
          finished: false,
          finishedAt: null,
          aborted: false,
          closedAt: null,
        };
        req.sim = { url, path: rawPath, bodyText, entry };
        res.on('finish', () => {
          entry.finished = true;
          entry.finishedAt = Date.now();
          entry.status = res.statusCode;
          if (verbose && !isControl) process.stderr.write(`[sim ${server}] ${req.method} ${req.url} -> ${res.statusCode}\n`);
        });
        res.on('close', () => {
          // Closed before the reply was complete: the client went away.
          if (!res.writableFinished) {
            entry.aborted = true;
            entry.closedAt = Date.now();
            entry.status = res.headersSent ? res.statusCode : null;
          }
        });
        try {
          dispatch(server, req, res);
        } catch (err) {
          fail(res, err);
        }
      });
    };
  }

  // Answers before reading any of the body and then reads no more, as a
  // server refusing an upload does: close=1 closes the connection right
  // after the reply (unread bytes make that a reset), otherwise it stays
  // open and unread.
  function earlyReply(req, res) {
    const url = new URL(req.url, 'http://sim.invalid');
    const status = Number(url.searchParams.get('status')) || 413;
    const close = url.searchParams.get('close') === '1';
    req.socket.pause();
    const body = Buffer.from(JSON.stringify({ detail: `sim early ${status}` }) + '\n');
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': body.length, Connection: 'close' });
    res.end(body, () => {
      if (close) req.socket.destroy();
    });
  }

  // Connections each server accepted since start: tests check the node's pool.
  const accepted = { center: 0, power: 0 };
  function makeServer(server) {
    const s = http.createServer(intake(server));
    s.on('connection', () => { accepted[server] += 1; });
    // Longer than the node's idle time, so a pooled connection is never
    // closed by us while the node is about to reuse it.
    s.keepAliveTimeout = 120000;
    s.headersTimeout = 60000;
    s.requestTimeout = 0;
    return s;
  }

  function listen(s, port) {
    return new Promise((resolve, reject) => {
      s.once('error', reject);
      s.listen(port, host, () => {
        s.off('error', reject);
        resolve(s.address().port);
      });
    });
  }

  const centerServer = makeServer('center');
  const powerServer = makeServer('power');
  const urlHost = host.includes(':') ? `[${host}]` : host;
  let centerPort;
  let powerPort;
  try {
    centerPort = await listen(centerServer, opts.centerPort ?? 0);
    powerPort = await listen(powerServer, opts.powerPort ?? 0);
  } catch (err) {
    centerServer.close();
    powerServer.close();
    throw err;
  }

  let closing = null;
  function close() {
    if (closing) return closing;
    for (const t of timers) clearTimeout(t);
    timers.clear();
    const shut = (s) =>
      new Promise((resolve) => {
        s.close(() => resolve());
        s.closeAllConnections();
      });
    closing = Promise.all([shut(centerServer), shut(powerServer)]).then(() => undefined);
    return closing;
  }

  return {
    centerUrl: `http://${urlHost}:${centerPort}`,
    powerUrl: `http://${urlHost}:${powerPort}`,
    centerPort,
    powerPort,
    close,
    // In-process shortcuts to the same operations as the control API.
    reset: resetAll,
    script: (s) => control.addScripts(s).map((x) => x.id),
    expire: (body) => control.setExpired(body),
    configure: (patch) => control.setConfig(patch),
    seedAccount: (a) => center.seedAccount(a),
    expireSessions: (sessionId) => center.expireSessions(sessionId),
    // Fault injection: an options object turns it on (and re-seeds), null off.
    chaos: (c) => chaos.set(c),
    chaosView: () => chaos.view(),
    connectionsAccepted: () => ({ ...accepted }),
    // Closes the keep-alive connections that sit idle between requests.
    closeIdle: () => {
      centerServer.closeIdleConnections();
      powerServer.closeIdleConnections();
    },
    requests: (filter = {}) =>
      state.log.filter(
        (e) =>
          (!filter.server || e.server === filter.server) &&
          (!filter.path || e.path === filter.path) &&
          (!filter.method || e.method === filter.method),
      ),
    state,
  };
}

// --- command line ------------------------------------------------------------

const USAGE = `usage: node tools/upstream-sim/sim.js [options]
  --center-port N      center server port (0: any free port; default 0)
  --power-port N       power service port (0: any free port; default 0)
  --host H             loopback address to bind (default 127.0.0.1)
  --service-key K      X-Service-Key that save-login-user accepts (default sim-service-key; "" accepts any)
  --phone-code C       SMS code that verify-code accepts (default 123456)
  --login-waiting N    status polls answered "waiting" (default 1)
  --login-scanned N    status polls answered "scanned" after that (default 1)
  --strict-xcx         power searches for unknown device numbers answer 404
  --remote-pictures    role and gift icons as addresses on the center port, not data URLs
  --no-log             keep no request log (benchmarks)
  --log-limit N        keep at most N logged requests (default 10000)
  --body-cap N         keep at most N bytes of each request body (default 1048576)
  --verbose            print each request on standard error
Fault injection (any of these turns it on; rates are fractions of requests, 0..1):
  --chaos-seed N          PRNG seed, so a run replays (default 1)
  --chaos-latency R       delay the reply by 0.5..1.5 x --chaos-latency-ms (default 1000)
  --chaos-reset-head R    reset the connection before any reply
  --chaos-reset-body R    send the head and half the body, then reset
  --chaos-5xx R           answer 500, 502, 503 or 504 {"detail":"sim chaos <status>"}
  --chaos-trickle R       let the reply out in ten slices over --chaos-trickle-ms (default 1500)
  --chaos-token-expired R answer metered calls 503 as for an expired device number
  --chaos-servers LIST    center,power (default both)
Prints one JSON line {"center": URL, "power": URL} once both ports listen.`;

const CHAOS_RATES = {
  '--chaos-latency': 'latency',
  '--chaos-reset-head': 'resetHead',
  '--chaos-reset-body': 'resetBody',
  '--chaos-5xx': 'status5xx',
  '--chaos-trickle': 'trickle',
  '--chaos-token-expired': 'tokenExpired',
};
const CHAOS_INTS = { '--chaos-seed': 'seed', '--chaos-latency-ms': 'latencyMs', '--chaos-trickle-ms': 'trickleMs' };

function parseArgs(argv) {
  const opts = {};
  const ints = { '--center-port': 'centerPort', '--power-port': 'powerPort', '--log-limit': 'logLimit', '--body-cap': 'bodyCap' };
  const texts = { '--host': 'host', '--service-key': 'serviceKey', '--phone-code': 'phoneCode' };
  for (let i = 0; i < argv.length; i++) {
    let arg = argv[i];
    let value;
    const eq = arg.indexOf('=');
    if (arg.startsWith('--') && eq > 0) {
      value = arg.slice(eq + 1);
      arg = arg.slice(0, eq);
    }
    const takeValue = () => {
      if (value !== undefined) return value;
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    const takeRate = () => {
      const v = takeValue();
      if (!/^(0(\.\d+)?|1(\.0*)?|\.\d+)$/.test(v)) throw new Error(`${arg} needs a rate from 0 to 1, got ${JSON.stringify(v)}`);
      return Number(v);
    };
    const takeInt = () => {
      const v = takeValue();
      if (!/^\d+$/.test(v)) throw new Error(`${arg} needs a non-negative integer, got ${JSON.stringify(v)}`);
      return Number(v);
    };
    if (ints[arg]) opts[ints[arg]] = takeInt();
    else if (texts[arg]) opts[texts[arg]] = takeValue();
    else if (arg === '--login-waiting') (opts.loginPolls ||= {}).waiting = takeInt();
    else if (arg === '--login-scanned') (opts.loginPolls ||= {}).scanned = takeInt();
    else if (CHAOS_RATES[arg]) (opts.chaos ||= {})[CHAOS_RATES[arg]] = takeRate();
    else if (CHAOS_INTS[arg]) (opts.chaos ||= {})[CHAOS_INTS[arg]] = takeInt();
    else if (arg === '--chaos-servers') (opts.chaos ||= {}).servers = takeValue().split(',').map((x) => x.trim());
    else if (arg === '--strict-xcx') opts.strictXcx = true;
    else if (arg === '--remote-pictures') opts.remotePictures = true;
    else if (arg === '--no-log') opts.log = false;
    else if (arg === '--verbose') opts.verbose = true;
    else if (arg === '-h' || arg === '--help') opts.help = true;
    else throw new Error(`unknown option ${arg}`);
  }
  for (const k of ['centerPort', 'powerPort']) {
    if (opts[k] !== undefined && opts[k] > 65535) throw new Error(`port out of range: ${opts[k]}`);
  }
  return opts;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`upstream-sim: ${err.message}\n${USAGE}\n`);
    process.exit(2);
  }
  if (opts.help) {
    process.stdout.write(USAGE + '\n');
    return;
  }
  let sim;
  try {
    sim = await start(opts);
  } catch (err) {
    process.stderr.write(`upstream-sim: ${err.message}\n`);
    process.exit(1);
  }
  process.stdout.write(JSON.stringify({ center: sim.centerUrl, power: sim.powerUrl }) + '\n');
  const stop = () => {
    sim.close().then(() => process.exit(0));
    // Never hang on a stuck connection.
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);
}

if (require.main === module) main();

module.exports = { start, parseArgs, DEFAULTS };
