// The node sizes its event loops and worker pools by the CPUs it may use:
// started under taskset it runs one loop per CPU of the mask, says so in the
// start lines and the metrics, and warns about the CPUs it leaves unused.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import { freePort, startNode } from './lib/harness.mjs';

const online = os.cpus().length;

async function pinned(cpus, args = []) {
  const metricsPort = await freePort();
  const node = await startNode({ wrap: ['taskset', '-c', cpus], args: ['-metrics-addr', `127.0.0.1:${metricsPort}`, ...args] });
  const line = await node.waitForLog(/\[node\] 事件循环=/);
  const r = await fetch(`http://127.0.0.1:${metricsPort}/metrics`);
  const loopsMetric = Number((await r.text()).match(/^vorn_event_loops (\d+)$/m)?.[1]);
  const threads = Number(readFileSync(`/proc/${node.proc.pid}/status`, 'utf8').match(/^Threads:\s+(\d+)$/m)[1]);
  return { node, line, loopsMetric, threads };
}

describe('event loops follow the usable CPUs', () => {
  test('pinned to one CPU: one loop, one thread per pool, a warning', async () => {
    const { node, line, loopsMetric, threads } = await pinned('0');
    try {
      assert.match(line, /\[node\] 事件循环=1 数据库线程=1 哈希线程=1（在线 CPU \d+ 个，进程可用 1 个）$/);
      assert.equal(loopsMetric, 1);
      // loop, database worker, hashing worker, log writer and the pools' own
      // helpers: a handful, not one loop per CPU of the machine
      assert.ok(threads <= 6, `${threads} threads`);
      if (online > 1) await node.waitForLog(new RegExp(`\\[node\\] 警告: 本机在线 CPU ${online} 个，节点只用 1 个（CPU 亲和掩码 1 个）`));
    } finally {
      await node.stop();
    }
  });

  test('two CPUs: two loops; -loops overrides and warns when above the mask', { skip: online < 2 }, async () => {
    const auto = await pinned('0,1');
    try {
      assert.match(auto.line, /事件循环=2 数据库线程=2 哈希线程=1（在线 CPU \d+ 个，进程可用 2 个）$/);
      assert.equal(auto.loopsMetric, 2);
    } finally {
      await auto.node.stop();
    }
    const over = await pinned('0,1', ['-loops', '3']);
    try {
      assert.match(over.line, /事件循环=3 数据库线程=3 哈希线程=1/);
      assert.equal(over.loopsMetric, 3);
      await over.node.waitForLog(/\[node\] 警告: -loops 3 多于进程可用的 CPU（2 个），多出的事件循环只会争抢同一批 CPU/);
      assert.ok(!over.node.stdout().includes('节点只用'));
    } finally {
      await over.node.stop();
    }
  });
});
