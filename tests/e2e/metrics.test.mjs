// Prometheus metrics on their own listener: after requests of each kind the
// scrape parses as the text exposition format and every count matches what
// was sent.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { freePort, runBin, startNode, startSim, startSimOnPowerPort, sql } from './lib/harness.mjs';

const POWER_PORT = Number(process.env.VORN_POWER_PORT || 15599);
const ALICE = 'tok-alice-metrics-0123456789';
const BOB = 'tok-bob-metrics-0123456789';

// The text format: "# HELP", "# TYPE" and "name{k="v",...} value" lines.
function parse(text) {
  const types = new Map();
  const samples = [];
  for (const line of text.split('\n')) {
    if (line === '') continue;
    let m = line.match(/^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)$/);
    if (m) { types.set(m[1], m[2]); continue; }
    if (/^# HELP [a-zA-Z_:][a-zA-Z0-9_:]* /.test(line)) continue;
    m = line.match(/^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$/);
    assert.ok(m, `not a sample line: ${JSON.stringify(line)}`);
    const labels = {};
    if (m[2]) {
      for (const part of m[2].match(/[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*"/g)) {
        const eq = part.indexOf('=');
        labels[part.slice(0, eq)] = JSON.parse(part.slice(eq + 1));
      }
    }
    const value = m[3] === '+Inf' ? Infinity : Number(m[3]);
    assert.ok(!Number.isNaN(value), line);
    const family = m[1].replace(/_(bucket|sum|count)$/, '');
    assert.ok(types.has(m[1]) || types.has(family), `sample before its TYPE: ${line}`);
    samples.push({ name: m[1], labels, value });
  }
  return {
    types,
    // The one sample with exactly these labels (a subset match for histograms is not wanted).
    get(name, labels = {}) {
      const hit = samples.filter((s) => s.name === name &&
        Object.keys(s.labels).length === Object.keys(labels).length &&
        Object.entries(labels).every(([k, v]) => s.labels[k] === v));
      assert.equal(hit.length, 1, `${name} ${JSON.stringify(labels)}: ${hit.length} samples`);
      return hit[0].value;
    },
    all: (name) => samples.filter((s) => s.name === name),
  };
}

describe('metrics listener', () => {
  let sim;
  let node;
  let metricsPort;
  const scrape = async () => {
    const r = await fetch(`http://127.0.0.1:${metricsPort}/metrics`);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'text/plain; version=0.0.4; charset=utf-8');
    return parse(await r.text());
  };
  const search = async (q, token = ALICE) => {
    const r = await node.fetch(`/searchherobyadcode${q}`, token ? { headers: { Authorization: `Bearer ${token}` } } : {});
    await r.arrayBuffer();
    return r.status;
  };

  before(async () => {
    sim = await startSimOnPowerPort({ powerPort: POWER_PORT, loginPolls: { waiting: 0, scanned: 0 } });
    metricsPort = await freePort();
    node = await startNode({
      centerBase: sim.centerUrl,
      args: ['-ranklist-limit', '2', '-metrics-addr', `127.0.0.1:${metricsPort}`, '-log-requests=false'],
    });
    const t = Math.floor(Date.now() / 1000);
    sql(node.dbPath, `
      INSERT INTO node_users (id, username, password_hash, role, enabled, api_token, api_token_at, created_at) VALUES
        (1, 'alice', 'x', 'admin', 1, '${ALICE}', ${t}, ${t}), (2, 'bob', 'x', 'user', 1, '${BOB}', ${t}, ${t});
      INSERT INTO accounts (xcx_openid, openid, owner_user_id, userid, nickname, login_type, token, enabled,
                            created_at, updated_at, token_invalid_at, token_invalid_reason) VALUES
        ('xcx-a1', '', 1, 'u1', 'n', 'qq', 'tk', 1, ${t}, ${t}, 0, ''),
        ('xcx-a2', '', 1, 'u2', 'n', 'qq', 'tk', 1, ${t}, ${t}, 0, '');`);
  });
  after(async () => {
    await node?.stop();
    await sim?.close();
  });

  test('a scrape before any request has every family at zero', async () => {
    const m = await scrape();
    for (const [name, type] of [
      ['vorn_http_requests_total', 'counter'], ['vorn_http_request_duration_seconds', 'histogram'],
      ['vorn_search_calls_total', 'counter'], ['vorn_accounts_marked_unusable_total', 'counter'],
      ['vorn_upstream_requests_total', 'counter'], ['vorn_upstream_request_duration_seconds', 'histogram'],
      ['vorn_open_connections', 'gauge'], ['vorn_upstream_idle_connections', 'gauge'],
      ['vorn_upstream_queued_exchanges', 'gauge'], ['vorn_upstream_queue_wait_seconds', 'histogram'],
      ['vorn_quota_counts_pending', 'gauge'], ['vorn_logins_stored_total', 'counter'],
      ['process_start_time_seconds', 'gauge'], ['vorn_build_info', 'gauge'], ['vorn_heap_bytes', 'gauge'],
    ]) assert.equal(m.types.get(name), type, name);
    // Under a sanitizer's allocator the figures may all be 0.
    for (const state of ['in_use', 'free_kept', 'thread_caches', 'released']) assert.ok(m.get('vorn_heap_bytes', { state }) >= 0, state);
    assert.equal(m.get('vorn_http_requests_total', { route: 'search', code: '2xx' }), 0);
    for (const service of ['center', 'power']) {
      assert.equal(m.get('vorn_upstream_queued_exchanges', { service }), 0);
      assert.equal(m.get('vorn_upstream_queue_wait_seconds_count', { service }), 0);
    }
    assert.equal(m.get('vorn_build_info', { version: 'v2.0.0' }), 1);
    const started = m.get('process_start_time_seconds');
    assert.ok(Math.abs(started - Date.now() / 1000) < 120, `start time ${started}`);
  });

  test('counts match the requests sent', async () => {
    // pages, static files, passthrough: expected by the status each got
    const sent = {};
    const get = async (route, p) => {
      const r = await node.fetch(p);
      await r.arrayBuffer();
      const key = `${route} ${Math.floor(r.status / 100)}xx`;
      sent[key] = (sent[key] ?? 0) + 1;
      return r.status;
    };
    for (let i = 0; i < 2; i++) await get('page', '/login');
    assert.equal(await get('page', '/accounts.html'), 302);
    assert.equal(await get('static', '/no-such-file.txt'), 404);
    assert.equal(await get('static', '/metrics'), 404, 'not served on the public port');
    for (let i = 0; i < 3; i++) assert.equal(await get('passthrough', '/api/sim/echo'), 200);
    assert.equal(await get('passthrough', '/api/sim/status/503'), 503);

    // metered search outcomes, each one deterministic
    assert.equal(await search('?xcx_openid=xcx-a1'), 200);
    assert.equal(await search('?xcx_openid=xcx-a1'), 200);
    assert.equal(await search('?xcx_openid=xcx-a1'), 429); // a1 at its limit of 2
    sim.script({ server: 'power', path: '/searchherobyadcode', status: 500, body: { detail: 'boom' }, times: 1 });
    assert.equal(await search('?xcx_openid=xcx-a2'), 500);
    sim.expire({ xcx_openid: ['xcx-a2'] });
    assert.equal(await search('?xcx_openid=xcx-a2'), 503); // explicit: passed back, not marked
    assert.equal(await search(''), 429); // picks a2, marks it, a1 is spent
    assert.equal(await search('', BOB), 503); // bob has no account
    assert.equal(await search('', null), 401);

    const m = await scrape();
    const http = (route, code) => m.get('vorn_http_requests_total', { route, code });
    for (const route of ['page', 'static', 'passthrough']) {
      for (const code of ['1xx', '2xx', '3xx', '4xx', '5xx']) {
        assert.equal(http(route, code), sent[`${route} ${code}`] ?? 0, `${route} ${code}`);
      }
    }
    assert.deepEqual([http('search', '2xx'), http('search', '4xx'), http('search', '5xx')], [2, 3, 3]);
    assert.equal(http('node_api', '2xx'), 0);

    const outcome = (o) => m.get('vorn_search_calls_total', { outcome: o });
    assert.deepEqual(
      ['ok', 'upstream_error', 'quota_exhausted', 'no_account', 'token_unusable'].map(outcome), [2, 1, 2, 1, 1]);
    assert.equal(m.get('vorn_accounts_marked_unusable_total'), 1);

    const up = (service, o) => m.get('vorn_upstream_requests_total', { service, outcome: o });
    assert.deepEqual([up('center', 'ok'), up('center', 'status_5xx'), up('center', 'failed')], [3, 1, 0]);
    assert.deepEqual([up('power', 'ok'), up('power', 'status_5xx'), up('power', 'failed')], [2, 3, 0]);
    assert.equal(m.get('vorn_upstream_request_duration_seconds_count', { service: 'power' }), 5);

    // a histogram's buckets are cumulative and end at its count
    const buckets = m.all('vorn_http_request_duration_seconds_bucket').filter((s) => s.labels.route === 'search');
    const values = buckets.map((b) => b.value);
    assert.deepEqual(values, [...values].sort((a, b) => a - b));
    assert.equal(buckets.at(-1).labels.le, '+Inf');
    assert.equal(values.at(-1), 8);
    assert.equal(m.get('vorn_http_request_duration_seconds_count', { route: 'search' }), 8);
    assert.ok(m.get('vorn_http_request_duration_seconds_sum', { route: 'search' }) > 0);

    assert.ok(m.get('vorn_upstream_idle_connections', { service: 'center' }) >= 1);
    assert.ok(m.get('vorn_upstream_idle_connections', { service: 'power' }) >= 1);
    assert.ok(m.get('vorn_open_connections') >= 0);
    assert.equal(m.get('vorn_logins_stored_total'), 0);
  });

  test('a login stored by the relay is counted', async () => {
    const before = await scrape();
    const post = (p, body) => node.fetch(p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const sid = (await (await post('/api/login/qrcode', { xcx_openid: 'web_metrics_01' })).json()).session_id;
    const st = await (await node.fetch(`/api/login/status?session_id=${sid}`)).json();
    assert.equal(st.status, 'success');
    const r = await node.fetch(`/api/login/confirm?session_id=${sid}&xcx_openid=web_metrics_01`, { method: 'POST' });
    assert.equal(r.status, 200, await r.text());
    const after = await scrape();
    assert.equal(after.get('vorn_logins_stored_total') - before.get('vorn_logins_stored_total'), 1);
    assert.equal(after.get('vorn_http_requests_total', { route: 'login', code: '2xx' }) -
      before.get('vorn_http_requests_total', { route: 'login', code: '2xx' }), 3);
  });

  test('counts waiting to be committed drain to zero', async () => {
    for (let i = 0; i < 20; i++) {
      const m = await scrape();
      if (m.get('vorn_quota_counts_pending') === 0) return;
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.fail('pending counts never reached 0');
  });

  test('only GET /metrics is served there', async () => {
    let r = await fetch(`http://127.0.0.1:${metricsPort}/`);
    assert.equal(r.status, 404);
    r = await fetch(`http://127.0.0.1:${metricsPort}/metrics`, { method: 'POST' });
    assert.equal(r.status, 405);
    assert.equal(r.headers.get('allow'), 'GET, HEAD');
  });
});

test('-metrics-addr must be an IP literal and a port', async () => {
  for (const bad of ['9464', 'localhost:9464', '127.0.0.1:0', '127.0.0.1:70000', '::1:9464', '127.0.0.1:']) {
    const r = await runBin(['-metrics-addr', bad, '-port', '1']);
    assert.equal(r.code, 2, bad);
    assert.ok(r.stdout.includes(`[node] 启动参数错误: -metrics-addr 需写成 IP:端口（如 127.0.0.1:9464），收到 ${bad}`), r.stdout);
  }
});

test('a taken metrics port stops the start', async () => {
  const taken = await freePort();
  const net = await import('node:net');
  const blocker = net.createServer().listen(taken, '127.0.0.1');
  await new Promise((r) => blocker.once('listening', r));
  try {
    const node = await startNode({ args: ['-metrics-addr', `127.0.0.1:${taken}`], wait: false });
    const { code } = await node.exited;
    assert.equal(code, 1);
    assert.match(node.stdout(), /\[node\] 指标监听失败: listen tcp 127\.0\.0\.1:\d+: bind: Address already in use/);
    await node.stop();
  } finally {
    blocker.close();
  }
});
