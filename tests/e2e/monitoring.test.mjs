// The Grafana dashboard and the Prometheus rules that ship with the package:
// promtool accepts the rules and every query of the dashboard, and every
// metric either names is one a running node exports, so renaming a metric
// without them fails here.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { freePort, repoRoot, startNode, tempDir } from './lib/harness.mjs';

const DASHBOARD = path.join(repoRoot, 'packaging/monitoring/vorn-node-v2.grafana.json');
const RULES = path.join(repoRoot, 'packaging/monitoring/vorn-node-v2.rules.yml');
const promtool = (...args) => spawnSync('promtool', args, { encoding: 'utf8' });

// Every query of the dashboard (panels, rows' panels, annotations), with
// Grafana's own variables replaced as Grafana would.
function dashboardQueries(dash) {
  const out = [];
  const walk = (panels) => {
    for (const p of panels ?? []) {
      for (const t of p.targets ?? []) out.push({ where: `panel "${p.title}"`, expr: t.expr });
      walk(p.panels);
    }
  };
  walk(dash.panels);
  for (const a of dash.annotations?.list ?? []) if (a.expr) out.push({ where: `annotation "${a.name}"`, expr: a.expr });
  return out.map((q) => ({ ...q, expr: q.expr.replaceAll('$__rate_interval', '5m').replaceAll('$instance', '.*') }));
}

// Metric names in PromQL: identifiers that are not functions, keywords,
// label names (before = or inside by/without/on/ignoring) nor quoted.
function metricNames(expr) {
  const noStrings = expr.replace(/"(?:[^"\\]|\\.)*"/g, '""');
  const noLabels = noStrings
    .replace(/\{[^}]*\}/g, '{}')
    .replace(/\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)/g, '');
  const names = new Set();
  for (const m of noLabels.matchAll(/[a-zA-Z_:][a-zA-Z0-9_:]*/g)) {
    const after = noLabels.slice(m.index + m[0].length).trimStart();
    if (after.startsWith('(')) continue; // a function or an aggregation
    if (/^(and|or|unless|bool|offset|le|inf|nan)$/i.test(m[0])) continue;
    if (/^\d/.test(noLabels[m.index - 1] ?? '') || /\[\d*$/.test(noLabels.slice(0, m.index))) continue; // 5m, 1h
    names.add(m[0]);
  }
  return [...names];
}

function rulesExprs(text) {
  // The rules file's expr: entries, one-line or block scalars (|).
  const exprs = [];
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const m = lines[i].match(/^(\s*)expr:\s*(.*)$/);
    if (!m) continue;
    if (m[2] !== '|') { exprs.push(m[2]); continue; }
    const block = [];
    while (i + 1 < lines.length && (lines[i + 1].trim() === '' || lines[i + 1].search(/\S/) > m[1].length)) block.push(lines[++i].trim());
    exprs.push(block.join(' '));
  }
  return exprs;
}

describe('dashboard and alerting rules', () => {
  let node;
  let exported;
  const dash = JSON.parse(readFileSync(DASHBOARD, 'utf8'));
  const rulesText = readFileSync(RULES, 'utf8');

  before(async () => {
    const metricsPort = await freePort();
    node = await startNode({ args: ['-metrics-addr', `127.0.0.1:${metricsPort}`] });
    const text = await (await fetch(`http://127.0.0.1:${metricsPort}/metrics`)).text();
    exported = new Set();
    for (const [, name, type] of text.matchAll(/^# TYPE (\S+) (\S+)$/gm)) {
      exported.add(name);
      if (type === 'histogram') for (const s of ['_bucket', '_sum', '_count']) exported.add(name + s);
    }
  });
  after(async () => { await node?.stop(); });

  test('promtool accepts the rules', () => {
    const r = promtool('check', 'rules', RULES);
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /SUCCESS: \d+ rules found/);
    // Each alert fires on the series that should raise it, and only there.
    const t = promtool('test', 'rules', path.join(repoRoot, 'tests/monitoring/rules.test.yml'));
    assert.equal(t.status, 0, t.stdout + t.stderr);
  });

  test('promtool parses every query of the dashboard', () => {
    const queries = dashboardQueries(dash);
    assert.ok(queries.length >= 20, `${queries.length} queries`);
    // As recording rules, promtool checks each expression's syntax.
    const dir = tempDir('vorn-dash-');
    try {
      const file = path.join(dir, 'dashboard.rules.yml');
      writeFileSync(file, `groups:\n  - name: dashboard\n    rules:\n${queries.map((q, i) =>
        `      - record: dashboard:query_${i}\n        expr: ${JSON.stringify(q.expr)}\n`).join('')}`);
      const r = promtool('check', 'rules', file);
      assert.equal(r.status, 0, r.stdout + r.stderr);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('every metric the dashboard and the rules read is one the node exports', () => {
    const used = new Map();
    for (const q of dashboardQueries(dash)) for (const n of metricNames(q.expr)) used.set(n, q.where);
    for (const e of rulesExprs(rulesText)) for (const n of metricNames(e)) used.set(n, 'rules');
    assert.ok(used.size >= 15, [...used.keys()].join(' '));
    for (const [name, where] of used) assert.ok(exported.has(name), `${name} (${where}) is not exported; the node has: ${[...exported].join(' ')}`);
  });

  test('the panels an operator looks at first are there', () => {
    const exprs = dashboardQueries(dash).map((q) => q.expr).join('\n');
    for (const name of ['vorn_http_requests_total', 'vorn_http_request_duration_seconds_bucket', 'vorn_search_calls_total',
      'vorn_accounts_marked_unusable_total', 'vorn_upstream_idle_connections', 'vorn_upstream_queued_exchanges',
      'vorn_quota_counts_pending', 'vorn_quota_commit_failures_total', 'process_resident_memory_bytes', 'vorn_heap_bytes',
      'vorn_open_connections', 'process_open_fds']) assert.ok(exprs.includes(name), name);
    const alerts = [...rulesText.matchAll(/- alert: (\S+)/g)].map((m) => m[1]);
    assert.deepEqual(alerts.sort(), ['VornDescriptorsNearLimit', 'VornNodeRestartLoop', 'VornNodeRestarted', 'VornQuotaCommitsFailing',
      'VornQuotaCountsPilingUp', 'VornUpstreamErrors', 'VornUserQuotaExhausted']);
  });

  test('the name check catches a renamed metric', () => {
    assert.deepEqual(metricNames('sum by (route, code) (rate(vorn_http_requests_total{code=~"4xx|5xx"}[5m]))'), ['vorn_http_requests_total']);
    assert.deepEqual(metricNames('process_open_fds / (process_max_fds > 0) > 0.8'), ['process_open_fds', 'process_max_fds']);
    assert.ok(!exported.has('vorn_http_request_total'));
  });
});
