'use strict';
// The control API under /__sim/ on the center port: scripted replies,
// unusable device numbers, the request log, seeded accounts and reset.

const { sendJSON, sendDetail, notFound, methodNotAllowed, text } = require('./util');
const { EXPIRE_REASONS } = require('./power');
const { ChaosError } = require('./chaos');

const SERVERS = ['center', 'power', 'any'];
const ABORTS = ['headers', 'body'];
const MAX_WAIT_MS = 30000;

class BadRequest extends Error {}

function check(cond, msg) {
  if (!cond) throw new BadRequest(msg);
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function isInt(v, min, max = Number.MAX_SAFE_INTEGER) {
  return Number.isInteger(v) && v >= min && v <= max;
}

// A path pattern: exact, or a prefix when it ends with "*".
function pathMatches(pattern, path) {
  return pattern.endsWith('*') ? path.startsWith(pattern.slice(0, -1)) : path === pattern;
}

// --- scripts ---------------------------------------------------------------

function normalizeScript(s, id) {
  check(isObject(s), 'script must be a JSON object');
  const known = ['server', 'method', 'path', 'query', 'bodyIncludes', 'status', 'headers', 'body', 'bodyBase64', 'delay', 'times', 'abort', 'note'];
  for (const k of Object.keys(s)) check(known.includes(k), `unknown script key: ${k}`);
  const server = s.server ?? 'any';
  check(SERVERS.includes(server), `server must be one of ${SERVERS.join(', ')}`);
  check(typeof s.path === 'string' && s.path.startsWith('/'), 'path must be a text beginning with "/"');
  check(s.method === undefined || (typeof s.method === 'string' && s.method !== ''), 'method must be a text');
  check(s.query === undefined || isObject(s.query), 'query must be an object');
  check(s.bodyIncludes === undefined || typeof s.bodyIncludes === 'string', 'bodyIncludes must be a text');
  const status = s.status ?? 200;
  check(isInt(status, 100, 599), 'status must be an integer from 100 to 599');
  check(s.headers === undefined || isObject(s.headers), 'headers must be an object');
  check(s.bodyBase64 === undefined || typeof s.bodyBase64 === 'string', 'bodyBase64 must be a text');
  check(!(s.body !== undefined && s.bodyBase64 !== undefined), 'give body or bodyBase64, not both');
  const delay = s.delay ?? 0;
  check(isInt(delay, 0, 600000), 'delay must be milliseconds from 0 to 600000');
  check(s.times === undefined || s.times === null || isInt(s.times, 1), 'times must be a positive integer');
  check(s.abort === undefined || ABORTS.includes(s.abort), `abort must be one of ${ABORTS.join(', ')}`);
  return {
    id,
    server,
    method: s.method ? s.method.toUpperCase() : null,
    path: s.path,
    query: s.query ? Object.fromEntries(Object.entries(s.query).map(([k, v]) => [k, String(v)])) : null,
    bodyIncludes: s.bodyIncludes ?? null,
    status,
    headers: s.headers ?? {},
    body: s.body,
    bodyBase64: s.bodyBase64,
    delay,
    times: s.times ?? null,
    remaining: s.times ?? null,
    abort: s.abort ?? null,
    note: s.note ?? null,
    hits: 0,
  };
}

function scriptMatches(s, server, req) {
  if (s.remaining === 0) return false;
  if (s.server !== 'any' && s.server !== server) return false;
  if (s.method && s.method !== req.method) return false;
  if (!pathMatches(s.path, req.sim.path)) return false;
  if (s.query) {
    const sp = req.sim.url.searchParams;
    for (const [k, v] of Object.entries(s.query)) if (!sp.getAll(k).includes(v)) return false;
  }
  if (s.bodyIncludes !== null && !req.sim.bodyText.includes(s.bodyIncludes)) return false;
  return true;
}

function scriptBody(s) {
  if (s.bodyBase64 !== undefined) return { buf: Buffer.from(s.bodyBase64, 'base64'), type: 'application/octet-stream' };
  if (s.body === undefined || s.body === null) return { buf: Buffer.alloc(0), type: null };
  if (typeof s.body === 'string') {
    let json = true;
    try {
      JSON.parse(s.body);
    } catch {
      json = false;
    }
    return { buf: Buffer.from(s.body), type: json ? 'application/json; charset=utf-8' : 'text/plain; charset=utf-8' };
  }
  return { buf: Buffer.from(JSON.stringify(s.body) + '\n'), type: 'application/json; charset=utf-8' };
}

function hasHeader(headers, name) {
  return Object.keys(headers).some((k) => k.toLowerCase() === name);
}

function replyScripted(rt, req, res, s) {
  const go = () => {
    if (res.destroyed) return;
    if (s.abort === 'headers') {
      req.socket.destroy();
      return;
    }
    const { buf, type } = scriptBody(s);
    const headers = {};
    if (type && !hasHeader(s.headers, 'content-type')) headers['Content-Type'] = type;
    if (!hasHeader(s.headers, 'content-length') && !hasHeader(s.headers, 'transfer-encoding')) headers['Content-Length'] = buf.length;
    Object.assign(headers, s.headers);
    try {
      res.writeHead(s.status, headers);
    } catch (err) {
      sendDetail(res, 500, 'scripted reply has a bad header: ' + err.message);
      return;
    }
    if (s.abort === 'body') {
      // Promise the whole body, send half, then drop the connection.
      res.write(buf.subarray(0, Math.floor(buf.length / 2)), () => req.socket.destroy());
      return;
    }
    res.end(buf);
  };
  if (s.delay > 0) {
    const t = rt.setTimer(go, s.delay);
    res.on('close', () => rt.clearTimer(t));
  } else {
    go();
  }
}

// --- control API -------------------------------------------------------------

function createControl(state, center, resetAll, chaos) {
  function findScript(server, req) {
    for (let i = state.scripts.length - 1; i >= 0; i--) {
      const s = state.scripts[i];
      if (scriptMatches(s, server, req)) {
        s.hits++;
        if (s.remaining !== null) s.remaining--;
        return s;
      }
    }
    return null;
  }

  function addScripts(body) {
    const list = Array.isArray(body) ? body : isObject(body) && Array.isArray(body.scripts) ? body.scripts : [body];
    const made = list.map((s) => normalizeScript(s, 0));
    for (const s of made) {
      s.id = state.nextScriptId++;
      state.scripts.push(s);
    }
    return made;
  }

  function setConfig(patch) {
    check(isObject(patch), 'config must be a JSON object');
    const c = { ...state.config, loginPolls: { ...state.config.loginPolls } };
    for (const [k, v] of Object.entries(patch)) {
      switch (k) {
        case 'serviceKey':
          check(typeof v === 'string', 'serviceKey must be a text');
          c.serviceKey = v;
          break;
        case 'loginPolls':
          check(isObject(v), 'loginPolls must be an object');
          for (const [pk, pv] of Object.entries(v)) {
            check(['waiting', 'scanned'].includes(pk), `unknown loginPolls key: ${pk}`);
            check(isInt(pv, 0, 1000), `loginPolls.${pk} must be an integer from 0 to 1000`);
            c.loginPolls[pk] = pv;
          }
          break;
        case 'qrTtlSeconds':
          check(typeof v === 'number' && v > 0, 'qrTtlSeconds must be a positive number');
          c.qrTtlSeconds = v;
          break;
        case 'phoneCode':
          check(typeof v === 'string' && v !== '', 'phoneCode must be a non-empty text');
          c.phoneCode = v;
          break;
        case 'strictXcx':
        case 'phoneVerifyData':
        case 'remotePictures':
        case 'log':
          check(typeof v === 'boolean', `${k} must be a boolean`);
          c[k] = v;
          break;
        case 'logLimit':
        case 'bodyCap':
          check(isInt(v, 0), `${k} must be a non-negative integer`);
          c[k] = v;
          break;
        default:
          throw new BadRequest(`unknown config key: ${k}`);
      }
    }
    state.config = c;
  }

  function xcxList(v) {
    const list = Array.isArray(v) ? v : v === undefined || v === null || v === '' ? [] : [v];
    for (const x of list) check(typeof x === 'string' && x.trim() !== '', 'xcx_openid must be a non-empty text or a list of them');
    return list.map((x) => x.trim());
  }

  function setExpired(body) {
    check(isObject(body), 'body must be a JSON object');
    const list = xcxList(body.xcx_openid);
    check(list.length > 0, 'xcx_openid is required');
    const reason = body.reason ?? 'expired';
    check(Object.hasOwn(EXPIRE_REASONS, reason), `reason must be one of ${Object.keys(EXPIRE_REASONS).join(', ')}`);
    const base = EXPIRE_REASONS[reason];
    const status = body.status ?? base.status;
    check(isInt(status, 100, 599), 'status must be an integer from 100 to 599');
    check(body.detail === undefined || typeof body.detail === 'string', 'detail must be a text');
    for (const x of list) state.expired.set(x, { reason, status, detail: body.detail ?? base.detail });
  }

  function expiredView() {
    return [...state.expired].map(([xcx_openid, v]) => ({ xcx_openid, ...v }));
  }

  function filterRequests(sp) {
    const server = sp.get('server');
    const path = sp.get('path');
    const method = sp.get('method');
    const since = Number(sp.get('since') || 0);
    const aborted = sp.get('aborted');
    return state.log.filter(
      (e) =>
        (!server || e.server === server) &&
        (!path || pathMatches(path, e.path)) &&
        (!method || e.method === method.toUpperCase()) &&
        e.seq > since &&
        (aborted === null || e.aborted === (aborted === '1' || aborted === 'true')),
    );
  }

  // Long-polls until at least `min` requests match, so tests need no sleeps.
  function requests(req, res, rt) {
    const sp = req.sim.url.searchParams;
    const min = Number(sp.get('min') || 0);
    const deadline = Date.now() + Math.min(Number(sp.get('timeout') || 0), MAX_WAIT_MS);
    const tick = () => {
      if (res.destroyed) return;
      const list = filterRequests(sp);
      if (list.length >= min || Date.now() >= deadline) return sendJSON(res, 200, { requests: list, count: list.length });
      rt.setTimer(tick, 20);
    };
    tick();
  }

  function accountList() {
    return [...state.users.values()];
  }

  function parseBody(req) {
    if (!req.sim.bodyText.trim()) return undefined;
    try {
      return JSON.parse(req.sim.bodyText);
    } catch {
      throw new BadRequest('body is not valid JSON');
    }
  }

  const routes = {
    '/__sim/health': { GET: () => ({ ok: true }) },
    '/__sim/reset': {
      POST: () => {
        resetAll();
        return { ok: true };
      },
    },
    '/__sim/config': {
      GET: () => ({ config: state.config }),
      POST: (req) => {
        setConfig(parseBody(req) ?? {});
        return { ok: true, config: state.config };
      },
    },
    '/__sim/scripts': {
      GET: () => ({ scripts: state.scripts }),
      POST: (req) => {
        const made = addScripts(parseBody(req));
        return { ok: true, ids: made.map((s) => s.id), id: made.length === 1 ? made[0].id : undefined };
      },
      DELETE: () => {
        state.scripts = [];
        return { ok: true };
      },
    },
    '/__sim/expired': {
      GET: () => ({ expired: expiredView() }),
      POST: (req) => {
        setExpired(parseBody(req) ?? {});
        return { ok: true, expired: expiredView() };
      },
      DELETE: (req) => {
        const body = parseBody(req);
        const list = [...xcxList(isObject(body) ? body.xcx_openid : undefined), ...req.sim.url.searchParams.getAll('xcx_openid')];
        if (list.length === 0) state.expired.clear();
        for (const x of list) state.expired.delete(x);
        return { ok: true, expired: expiredView() };
      },
    },
    '/__sim/requests': {
      GET: 'async',
      DELETE: () => {
        state.log = [];
        return { ok: true };
      },
    },
    '/__sim/accounts': {
      GET: () => ({ accounts: accountList() }),
      POST: (req) => {
        const body = parseBody(req);
        const list = Array.isArray(body) ? body : isObject(body) && Array.isArray(body.accounts) ? body.accounts : [body];
        for (const a of list) check(isObject(a) && text(a.xcx_openid) !== '', 'each account needs an xcx_openid');
        return { ok: true, accounts: list.map((a) => center.seedAccount(a)) };
      },
      DELETE: () => {
        state.users.clear();
        return { ok: true };
      },
    },
    '/__sim/chaos': {
      GET: () => chaos.view(),
      POST: (req) => chaos.set(parseBody(req) ?? {}),
      DELETE: () => chaos.set(null),
    },
    '/__sim/sessions': { GET: () => ({ sessions: [...state.sessions.values()] }) },
    '/__sim/sessions/expire': {
      POST: (req) => {
        const body = parseBody(req);
        const id = text((isObject(body) ? body.session_id : undefined) ?? req.sim.url.searchParams.get('session_id'));
        return { ok: true, expired: center.expireSessions(id) };
      },
    },
  };

  function handle(req, res, rt) {
    const path = req.sim.path;
    const route = routes[path] || (path.startsWith('/__sim/scripts/') ? 'one-script' : null);
    if (!route) return notFound(res);
    if (route === 'one-script') {
      if (req.method !== 'DELETE') return methodNotAllowed(res, ['DELETE']);
      const id = Number(path.slice('/__sim/scripts/'.length));
      const before = state.scripts.length;
      state.scripts = state.scripts.filter((s) => s.id !== id);
      return before === state.scripts.length ? sendDetail(res, 404, `no script ${id}`) : sendJSON(res, 200, { ok: true });
    }
    const fn = route[req.method];
    if (!fn) return methodNotAllowed(res, Object.keys(route));
    if (fn === 'async') return requests(req, res, rt);
    try {
      sendJSON(res, 200, fn(req));
    } catch (err) {
      if (!(err instanceof BadRequest) && !(err instanceof ChaosError)) throw err;
      sendDetail(res, 400, err.message);
    }
  }

  return { handle, findScript, addScripts, setConfig, setExpired };
}

module.exports = { createControl, replyScripted, normalizeScript };
