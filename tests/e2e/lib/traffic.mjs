// Mixed traffic against a running node at fixed rates, and the invariants it
// must keep: shared by the short chaos test (tests/e2e/chaos.test.mjs) and the
// long soak (bench/soak.mjs).
import http from 'node:http';
import os from 'node:os';
import { execFile } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { binPath, runBin } from './harness.mjs';
import chaos from '../../../tools/upstream-sim/lib/chaos.js';

const run = promisify(execFile);
export const PASSWORD = 'Soak-pass-2718';
export const KINDS = ['metered', 'passthrough', 'page', 'api', 'signin', 'relay', 'backup'];
// Kinds whose replies are relayed as they stream: an upstream cut mid-body
// reaches the caller as a cut. A metered reply streams too, but for a 404,
// 501 or 503, read whole for an unusable account's reason.
const STREAMED = new Set(['passthrough', 'relay', 'metered']);
// The store's four SQLite connections and one per event loop (one loop per
// core) for the account picker, each with the file and its WAL, and the
// shared memory file.
const DB_POOL_FDS = (4 + os.cpus().length) * 2 + 1;
// Replies slower than any fault the simulator injects.
const SLOW_MS = 5000;
// A reply the driver gives up on: well past the node's 30 s upstream limit.
const CLIENT_TIMEOUT_MS = 60000;

// The simulator's seeded generator, so a run and its faults replay alike.
export const { prng } = chaos;

export async function sqlAsync(dbPath, statements) {
  const { stdout } = await run('sqlite3', ['-batch', '-cmd', '.timeout 5000', dbPath, statements], { encoding: 'utf8' });
  return stdout.split('\n').filter(Boolean);
}

// --- the fixture ---------------------------------------------------------------

// Node users and accounts, written before the node starts: `users` metered
// users with `accounts` accounts each (known to the simulator, so refreshes
// work), a few scratch accounts each for sync and enable/disable, `signer`
// for right sign-ins and `mallory` for wrong ones.
export async function prepareFixture(dbPath, { users = 3, accounts = 4 } = {}) {
  const names = [...Array.from({ length: users }, (_, i) => `user${i + 1}`), 'signer', 'mallory'];
  for (const name of names) {
    const r = await runBin(['adduser', name, PASSWORD, '-db', dbPath]);
    if (r.code !== 0) throw new Error(`adduser ${name}: ${r.stderr}`);
  }
  const now = Math.floor(Date.now() / 1000);
  const fx = { users: [], metered: [] };
  const rows = [];
  for (let i = 1; i <= users; i++) {
    const u = { name: `user${i}`, metered: [], scratch: [], relay: [] };
    for (let j = 0; j < accounts; j++) u.metered.push(`soak-u${i}-a${j}`);
    for (let j = 0; j < 3; j++) u.scratch.push(`soak-u${i}-s${j}`);
    for (let j = 0; j < 2; j++) u.relay.push(`soak-u${i}-r${j}`);
    for (const x of u.metered) rows.push(`('${x}', (SELECT id FROM node_users WHERE username = '${u.name}'), 'uid-${x}', 'at-${x}', 1, ${now}, ${now})`);
    fx.users.push(u);
    fx.metered.push(...u.metered);
  }
  await sqlAsync(dbPath, `INSERT INTO accounts (xcx_openid, owner_user_id, userid, access_token, enabled, created_at, updated_at) VALUES ${rows.join(', ')};`);
  return fx;
}

// The simulator's side of the fixture: the metered accounts with the access
// tokens the node holds.
export function seedSim(sim, fx) {
  for (const x of fx.metered) sim.seedAccount({ xcx_openid: x, access_token: `at-${x}` });
}

// --- one request ---------------------------------------------------------------

function lower(h) {
  return Object.fromEntries(Object.entries(h).map(([k, v]) => [k.toLowerCase(), v]));
}

// outcome: 'reply' (whole reply), 'cut' (head came, the body broke off),
// 'none' (no reply head at all).
function request(agent, port, { method = 'GET', path: p, headers = {}, body }) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    const buf = body === undefined ? null : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const h = { ...headers };
    if (buf) {
      h['Content-Length'] = buf.length;
      if (!Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) h['Content-Type'] = 'application/json';
    }
    let settled = false;
    const done = (r) => {
      if (settled) return;
      settled = true;
      resolve({ ...r, ms: performance.now() - t0 });
    };
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers: h, agent }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => done({ outcome: 'reply', status: res.statusCode, headers: lower(res.headers), body: Buffer.concat(parts).toString('utf8') }));
      res.on('error', () => done({ outcome: 'cut', status: res.statusCode, headers: lower(res.headers), body: Buffer.concat(parts).toString('utf8') }));
      res.on('aborted', () => done({ outcome: 'cut', status: res.statusCode, headers: lower(res.headers), body: '' }));
    });
    req.setTimeout(CLIENT_TIMEOUT_MS, () => req.destroy(new Error('client time-out')));
    req.on('error', (e) => done({ outcome: 'none', status: 0, headers: {}, body: '', error: e.message }));
    req.end(buf ?? undefined);
  });
}

function jsonOf(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function percentile(sorted, q) {
  if (!sorted.length) return 0;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// --- the 5xx rule ----------------------------------------------------------------

const NODE_5XX = [
  [502, /^总服务器不可达$/],
  [502, /^解析总服务器响应失败: /],
  [503, /^名下账号的营地 Token 均已失效/],
  // Two candidates both answered "expired": the second reply is passed back.
  [503, /^该用户的营地Token已过期$/],
];
// An account refresh names the center's failed reply in its own words.
const REFRESH_FAILED = /^刷新失败: /;

// A 5xx is allowed when an upstream failure maps to it: the node's own
// error body for an unreachable or broken upstream, or the upstream's own
// 5xx passed back unchanged. Anything else is a fault.
export function allowed5xx(status, body) {
  const j = jsonOf(body);
  if (!j || typeof j.detail !== 'string' || Object.keys(j).length !== 1) return false;
  if (j.detail === `sim chaos ${status}`) return true;
  if (REFRESH_FAILED.test(j.detail)) return j.detail.includes(`sim chaos ${status}`);
  return NODE_5XX.some(([s, re]) => s === status && re.test(j.detail));
}

// --- the driver ------------------------------------------------------------------

export class Traffic {
  // rates: requests per second by kind (backup: one every `backupEverySec`).
  constructor({ node, sim, fx, rates, backupEverySec = 0, seed = 1, backupDir }) {
    Object.assign(this, { node, sim, fx, rates, backupEverySec, backupDir });
    this.rand = prng(seed);
    this.agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
    this.inflight = new Set();
    this.running = false;
    this.seq = 0;
    this.restartStats();
    this.slow = [];
    this.metered2xx = []; // { xcx, used, resetAt }
    this.bad5xx = [];
    this.mapped5xx = 0;
    this.lost = []; // replies missing or cut where the node must answer whole
    this.signins = { right: 0, rightFailed: [], wrong: 0, wrongPassed: 0 };
    this.backups = [];
    this.relayDone = 0;
    this.credit = Object.fromEntries(KINDS.map((k) => [k, 0]));
  }

  // Per-kind figures from now on; what the invariants need is kept.
  restartStats() {
    this.kinds = Object.fromEntries(KINDS.map((k) => [k, { n: 0, statuses: {}, outcomes: {}, all: [], window: [], skipped: 0 }]));
  }

  pick(list) {
    return list[Math.floor(this.rand() * list.length)];
  }

  // Signs every metered user in once: their API tokens and page sessions.
  async signInUsers() {
    for (const u of this.fx.users) {
      const r = await this.call('signin', { method: 'POST', path: '/api/auth/login', body: { username: u.name, password: PASSWORD } });
      if (r.status !== 200) throw new Error(`sign-in ${u.name}: ${r.status} ${r.body}`);
      u.token = jsonOf(r.body).user.api_token;
      u.cookie = String(r.headers['set-cookie']).split(';')[0];
    }
  }

  async call(kind, opts) {
    const r = await request(this.agent, this.node.port, opts);
    this.record(kind, r, opts);
    return r;
  }

  record(kind, r, opts) {
    const k = this.kinds[kind];
    // The slowest requests by kind, for the report.
    if (r.ms >= SLOW_MS) this.slow.push({ kind, ms: Math.round(r.ms), method: opts.method ?? 'GET', path: opts.path, status: r.status, outcome: r.outcome, body: r.body.slice(0, 120), at: Date.now() });
    k.n++;
    k.all.push(r.ms);
    k.window.push(r.ms);
    k.outcomes[r.outcome] = (k.outcomes[r.outcome] ?? 0) + 1;
    if (r.outcome === 'none' || (r.outcome === 'cut' && !STREAMED.has(kind))) {
      this.lost.push({ kind, outcome: r.outcome, status: r.status, error: r.error });
      return;
    }
    k.statuses[r.status] = (k.statuses[r.status] ?? 0) + 1;
    if (r.status >= 500 && r.outcome === 'reply') {
      if (allowed5xx(r.status, r.body)) this.mapped5xx++;
      else this.bad5xx.push({ kind, status: r.status, body: r.body.slice(0, 200) });
    }
  }

  // --- the kinds -----------------------------------------------------------------

  async metered() {
    const u = this.pick(this.fx.users);
    const auth = { Authorization: `Bearer ${u.token}` };
    const opts = this.rand() < 0.8
      ? { path: `/searchherobyadcode?hero_id=${100 + Math.floor(this.rand() * 50)}&adcode=310000`, headers: auth }
      : { method: 'POST', path: '/searchrolenameinfo', headers: auth, body: { role_name: `星河${Math.floor(this.rand() * 100)}` } };
    const r = await request(this.agent, this.node.port, opts);
    this.record('metered', r, opts);
    // A 2xx is counted when its head comes: one cut later was counted too.
    if ((r.outcome === 'reply' || r.outcome === 'cut') && r.status >= 200 && r.status <= 299) {
      this.metered2xx.push({ xcx: r.headers['x-ranklist-account'], used: Number(r.headers['x-ranklist-quota-used']), resetAt: r.headers['x-ranklist-quota-reset-at'] });
    }
  }

  async passthrough() {
    const n = ++this.seq;
    const roll = this.rand();
    if (roll < 0.6) return this.call('passthrough', { path: `/api/sim/echo?n=${n}` });
    if (roll < 0.9) return this.call('passthrough', { method: 'POST', path: `/api/sim/echo/post?n=${n}`, body: { n, pad: 'x'.repeat(512) } });
    const u = this.pick(this.fx.users);
    return this.call('passthrough', { path: `/api/search/echo?n=${n}`, headers: { Authorization: `Bearer ${u.token}` } });
  }

  async page() {
    const u = this.pick(this.fx.users);
    const pages = [
      { path: '/login' }, { path: '/lookuser' }, { path: '/styles.css' }, { path: '/shared.js' },
      { path: '/batch_login', headers: { Cookie: u.cookie } }, { path: '/batch_login' },
    ];
    return this.call('page', this.pick(pages));
  }

  async api() {
    const u = this.pick(this.fx.users);
    const h = { Cookie: u.cookie, Origin: this.node.base };
    const roll = this.rand();
    if (roll < 0.4) {
      return this.call('api', { path: this.pick(['/api/node/accounts', '/api/node/quota', '/api/node/health', '/api/node/me']), headers: h });
    }
    // Editing a metered account also clears an expiry mark that the
    // simulator's token-expired answers left on it.
    if (roll < 0.7) {
      return this.call('api', { method: 'PATCH', path: `/api/node/accounts/${this.pick(u.metered)}`, headers: h, body: { remark: `r${++this.seq}`, clear_token_invalid: true } });
    }
    if (roll < 0.8) {
      const body = u.scratch.map((x) => ({ xcx_openid: x, remark: `s${this.seq}` }));
      return this.call('api', { method: 'POST', path: '/api/node/accounts', headers: h, body });
    }
    if (roll < 0.9) {
      // The last metered account is switched off and on; the others stay on.
      return this.call('api', { method: 'PATCH', path: `/api/node/accounts/${this.pick([u.metered.at(-1), ...u.scratch])}`, headers: h, body: { enabled: this.rand() < 0.5 } });
    }
    return this.call('api', { method: 'POST', path: `/api/node/accounts/${this.pick(u.metered)}/refresh`, headers: h });
  }

  async signin() {
    const addr = `10.${1 + Math.floor(this.rand() * 250)}.${Math.floor(this.rand() * 250)}.${1 + Math.floor(this.rand() * 250)}`;
    const h = { 'X-Forwarded-For': addr };
    if (this.rand() < 0.5) {
      this.signins.right++;
      const r = await this.call('signin', { method: 'POST', path: '/api/auth/login', headers: h, body: { username: 'signer', password: PASSWORD } });
      if (r.status !== 200) return this.signins.rightFailed.push(`${r.status} ${r.body.slice(0, 100)}`);
      const cookie = String(r.headers['set-cookie']).split(';')[0];
      await this.call('signin', { method: 'POST', path: '/api/auth/logout', headers: { ...h, Cookie: cookie, Origin: this.node.base } });
      return;
    }
    this.signins.wrong++;
    const r = await this.call('signin', { method: 'POST', path: '/api/auth/login', headers: h, body: { username: this.pick(['mallory', 'nobody']), password: 'wrong-pass-1' } });
    if (r.status === 200) this.signins.wrongPassed++;
  }

  // A QR login through the relay for one of the user's relay accounts:
  // start, poll until success, confirm. Any failed step ends it.
  async relay() {
    const u = this.pick(this.fx.users);
    const xcx = this.pick(u.relay);
    const h = { Cookie: u.cookie };
    const qr = await this.call('relay', { method: 'POST', path: '/api/login/qrcode', headers: h, body: { xcx_openid: xcx } });
    const sid = qr.status === 200 ? jsonOf(qr.body)?.session_id : null;
    if (!sid) return;
    for (let i = 0; i < 5; i++) {
      const st = await this.call('relay', { path: `/api/login/status?session_id=${encodeURIComponent(sid)}`, headers: h });
      const s = st.status === 200 ? jsonOf(st.body)?.status : null;
      if (s === 'success') break;
      if (s !== 'waiting' && s !== 'scanned') return;
      if (i === 4) return;
    }
    const c = await this.call('relay', { method: 'POST', path: `/api/login/confirm?session_id=${encodeURIComponent(sid)}&xcx_openid=${xcx}`, headers: h });
    if (c.status === 200) this.relayDone++;
  }

  // An online backup with the command line, checked at once: integrity, and
  // every account that existed before it began.
  async backup() {
    const file = path.join(this.backupDir, `backup-${this.backups.length + 1}.db`);
    const before = new Set(await sqlAsync(this.node.dbPath, 'SELECT xcx_openid FROM accounts;'));
    const t0 = performance.now();
    const r = await runBin(['backup', file, '-db', this.node.dbPath]);
    const ms = performance.now() - t0;
    const k = this.kinds.backup;
    k.n++;
    k.all.push(ms);
    k.window.push(ms);
    const b = { file, code: r.code, stderr: r.stderr.trim(), integrity: '', missing: [] };
    if (r.code === 0) {
      b.integrity = (await sqlAsync(file, 'PRAGMA integrity_check;')).join(' ');
      const held = new Set(await sqlAsync(file, 'SELECT xcx_openid FROM accounts;'));
      b.missing = [...before].filter((x) => !held.has(x));
      rmSync(file, { force: true });
    }
    k.statuses[r.code === 0 ? 'ok' : 'failed'] = (k.statuses[r.code === 0 ? 'ok' : 'failed'] ?? 0) + 1;
    this.backups.push(b);
  }

  // --- scheduling ----------------------------------------------------------------

  fire(kind) {
    const k = this.kinds[kind];
    if (this.inflight.size >= 512) {
      k.skipped++;
      return;
    }
    const p = this[kind]().catch((e) => this.lost.push({ kind, outcome: 'driver', error: e.message }));
    this.inflight.add(p);
    p.finally(() => this.inflight.delete(p));
  }

  start() {
    this.running = true;
    let last = performance.now();
    let sinceBackup = 0;
    this.timer = setInterval(() => {
      const now = performance.now();
      const dt = (now - last) / 1000;
      last = now;
      for (const [kind, rate] of Object.entries(this.rates)) {
        this.credit[kind] += rate * dt;
        while (this.credit[kind] >= 1) {
          this.credit[kind]--;
          this.fire(kind);
        }
      }
      sinceBackup += dt;
      if (this.backupEverySec && sinceBackup >= this.backupEverySec && !this.backupRunning) {
        sinceBackup = 0;
        this.backupRunning = true;
        const p = this.backup().catch((e) => this.lost.push({ kind: 'backup', outcome: 'driver', error: e.message }))
          .finally(() => { this.backupRunning = false; });
        this.inflight.add(p);
        p.finally(() => this.inflight.delete(p));
      }
    }, 10);
  }

  async stop() {
    this.running = false;
    clearInterval(this.timer);
    while (this.inflight.size) await Promise.all([...this.inflight]);
  }

  // Per-kind count, rate and latency since the last call.
  window(seconds) {
    const out = {};
    for (const [kind, k] of Object.entries(this.kinds)) {
      const s = k.window.sort((a, b) => a - b);
      out[kind] = { n: s.length, rps: s.length / seconds, p50: percentile(s, 0.5), p99: percentile(s, 0.99) };
      k.window = [];
    }
    return out;
  }

  totals() {
    const out = {};
    for (const [kind, k] of Object.entries(this.kinds)) {
      const s = [...k.all].sort((a, b) => a - b);
      out[kind] = { n: k.n, p50: percentile(s, 0.5), p99: percentile(s, 0.99), max: s.at(-1) ?? 0, statuses: k.statuses, skipped: k.skipped };
    }
    return out;
  }

  // Closes the driver's own keep-alive connections to the node.
  closeConnections() {
    this.agent.destroy();
    this.agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
  }
}

// --- the node's process --------------------------------------------------------

export async function scrape(metricsPort) {
  const text = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: metricsPort, path: '/metrics', agent: false }, (res) => {
      let b = '';
      res.on('data', (d) => { b += d; });
      res.on('end', () => resolve(b));
    }).on('error', reject);
  });
  const sum = (name) => text.split('\n').filter((l) => l.startsWith(name + ' ') || l.startsWith(name + '{'))
    .reduce((a, l) => a + Number(l.slice(l.lastIndexOf(' ') + 1)), 0);
  const heap = (state) => sum(`vorn_heap_bytes{state="${state}"}`);
  return {
    open: sum('vorn_open_connections'), idleUpstream: sum('vorn_upstream_idle_connections'), pending: sum('vorn_quota_counts_pending'),
    heapInUse: heap('in_use'), heapFree: heap('free_kept') + heap('thread_caches'), heapThreads: heap('thread_caches'),
  };
}

// Open descriptors by what they are: socket, pipe, anon_inode, or the file.
function fdKinds(pid) {
  const kinds = {};
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let t;
    try {
      t = readlinkSync(`/proc/${pid}/fd/${fd}`).replace(/:\[\d+\]$/, '').replace(/^anon_inode:.*/, 'anon_inode');
    } catch {
      continue;
    }
    kinds[t] = (kinds[t] ?? 0) + 1;
  }
  return kinds;
}

export async function processStats(pid, metricsPort) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status)?.[1] ?? 0);
  const rssKiB = kib('VmRSS');
  const fdsBy = fdKinds(pid);
  const fds = Object.values(fdsBy).reduce((a, b) => a + b, 0);
  const dbFds = Object.entries(fdsBy).filter(([t]) => /\.db(-wal|-shm|-journal)?$/.test(t)).reduce((a, [, n]) => a + n, 0);
  const m = await scrape(metricsPort);
  // What must come back to its baseline: neither the idle upstream
  // connections (a bounded pool, reaped after 90 s) nor the database files
  // (a pool of at most four connections, opened as needed).
  return { rssKiB, anonKiB: kib('RssAnon'), fileKiB: kib('RssFile'), fds, fdsBy, dbFds, own: fds - m.idleUpstream - dbFds, ...m };
}

// With the load stopped: the driver's connections closed, the simulator's
// idle ones closed, and the node given time to settle. Resolves to the
// process figures once nothing is pending, no connection is open, and (with
// `want`) the descriptors are back to want's.
export async function quiesce(traffic, sim, pid, metricsPort, { want, timeoutMs = 15000 } = {}) {
  traffic.closeConnections();
  sim.closeIdle();
  const end = Date.now() + timeoutMs;
  let s;
  for (;;) {
    await new Promise((r) => setTimeout(r, 250));
    s = await processStats(pid, metricsPort);
    const settled = s.pending === 0 && s.open === 0 && (!want || s.own <= want.own);
    if (settled) return s;
    if (Date.now() > end) {
      // What the sockets are doing, for the report.
      const { stdout } = await run('ss', ['-tanpH'], { encoding: 'utf8' }).catch(() => ({ stdout: '' }));
      s.sockets = stdout.split('\n').filter((l) => l.includes(`pid=${pid},`)).map((l) => l.replace(/\s+users:.*/, '').replace(/\s+/g, ' '));
      return s;
    }
  }
}

// --- the invariants --------------------------------------------------------------

// Checks the counts against the database after the node has stopped. Each
// 2xx reply's headers name the account and its count in the window; the
// counts of one account in one window must be 1..n with none twice, and the
// stored `used` of its current window must be n.
export async function countInvariant(traffic, dbPath) {
  const rows = await sqlAsync(dbPath, 'SELECT a.xcx_openid, q.window_start, q.used FROM ranklist_quota q JOIN accounts a ON a.id = q.account_id;');
  const stored = new Map(rows.map((l) => {
    const [x, w, u] = l.split('|');
    return [x, { windowStart: Number(w), used: Number(u) }];
  }));
  const byWindow = new Map();
  for (const r of traffic.metered2xx) {
    const key = `${r.xcx}\u0000${r.resetAt}`;
    if (!byWindow.has(key)) byWindow.set(key, { xcx: r.xcx, resetAt: r.resetAt, used: [] });
    byWindow.get(key).used.push(r.used);
  }
  const faults = [];
  let seenCurrent = 0;
  let storedTotal = 0;
  let earlier = 0;
  const current = new Map();
  for (const w of byWindow.values()) {
    const sorted = [...w.used].sort((a, b) => a - b);
    if (!sorted.every((u, i) => u === i + 1)) faults.push(`${w.xcx}: counts in the replies are not 1..${sorted.length}`);
    const st = stored.get(w.xcx);
    const windowStart = Math.floor(Date.parse(w.resetAt) / 1000) - 3600;
    if (st && st.windowStart === windowStart) {
      current.set(w.xcx, sorted.length);
      seenCurrent += sorted.length;
    } else {
      earlier += sorted.length;
    }
  }
  for (const [x, st] of stored) {
    storedTotal += st.used;
    const seen = current.get(x) ?? 0;
    if (seen !== st.used) faults.push(`${x}: ${seen} answered 2xx, ${st.used} stored`);
  }
  return { seen: traffic.metered2xx.length, seenCurrent, earlier, stored: storedTotal, faults };
}

// Rows of { name, ok, detail } for everything the run must keep.
export function invariantRows({ traffic, counts, baseline, after, exit, rss }) {
  const rows = [];
  const t = traffic;
  rows.push({
    name: 'metered 2xx counted once, on the account that served it (a cut one too); failures not counted',
    ok: counts.faults.length === 0 && counts.stored === counts.seenCurrent,
    detail: `2xx seen ${counts.seen} (${counts.seenCurrent} in the current windows, ${counts.earlier} earlier), stored ${counts.stored}` +
      (counts.faults.length ? `; ${counts.faults.slice(0, 5).join('; ')}` : ''),
  });
  rows.push({
    name: 'no 5xx but mapped upstream failures, each with an error body',
    ok: t.bad5xx.length === 0,
    detail: `mapped ${t.mapped5xx}, other ${t.bad5xx.length}` + (t.bad5xx.length ? `: ${JSON.stringify(t.bad5xx.slice(0, 3))}` : ''),
  });
  rows.push({
    name: 'every request answered (cuts only where upstream bodies stream)',
    ok: t.lost.length === 0,
    detail: t.lost.length ? `${t.lost.length}: ${JSON.stringify(t.lost.slice(0, 3))}` : 'all answered',
  });
  rows.push({
    name: 'right sign-ins pass, wrong ones never',
    ok: t.signins.rightFailed.length === 0 && t.signins.wrongPassed === 0,
    detail: `right ${t.signins.right} (failed ${t.signins.rightFailed.length}${t.signins.rightFailed.length ? ': ' + t.signins.rightFailed[0] : ''}), wrong ${t.signins.wrong} (passed ${t.signins.wrongPassed})`,
  });
  rows.push({
    name: 'descriptors and connections back to baseline',
    ok: after.own <= baseline.own && after.open === 0 && after.dbFds <= DB_POOL_FDS,
    detail: `fds ${baseline.fds} -> ${after.fds}; less idle upstream (${baseline.idleUpstream} -> ${after.idleUpstream}) and database files ` +
      `(${baseline.dbFds} -> ${after.dbFds}, at most ${DB_POOL_FDS}): ${baseline.own} -> ${after.own}; open connections ${baseline.open} -> ${after.open}` +
      (after.own > baseline.own ? `; ${JSON.stringify(baseline.fdsBy)} -> ${JSON.stringify(after.fdsBy)}; ${JSON.stringify(after.sockets ?? [])}` : ''),
  });
  if (rss) {
    rows.push({
      name: 'RSS grows by less than 5 MiB after warm-up',
      ok: rss.end - rss.start < 5 * 1024,
      detail: `${(rss.start / 1024).toFixed(1)} MiB -> ${(rss.end / 1024).toFixed(1)} MiB`,
    });
  }
  const badBackups = t.backups.filter((b) => b.code !== 0 || b.integrity !== 'ok' || b.missing.length);
  rows.push({
    name: 'every backup passes integrity_check and holds every account',
    ok: t.backups.length > 0 && badBackups.length === 0,
    detail: `${t.backups.length} backups, ${badBackups.length} bad` + (badBackups.length ? `: ${JSON.stringify(badBackups[0])}` : ''),
  });
  rows.push({
    name: 'exit 0 on SIGTERM, nothing left to commit',
    ok: exit.code === 0 && exit.pendingBefore === 0 && !exit.commitFailures,
    detail: `exit ${exit.code ?? exit.signal}, pending before stop ${exit.pendingBefore}, commit failures logged ${exit.commitFailures}`,
  });
  return rows;
}

export function formatTable(rows) {
  const w = Math.max(...rows.map((r) => r.name.length));
  return rows.map((r) => `${r.ok ? 'ok  ' : 'FAIL'}  ${r.name.padEnd(w)}  ${r.detail}`).join('\n');
}

export { binPath };
