// The node under a service manager, played by the test: a listening socket
// handed over with LISTEN_FDS, and the notifications (READY=1, STATUS=,
// STOPPING=1, WATCHDOG=1) on a NOTIFY_SOCKET datagram socket.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { closeSync, openSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { freePort, heldListener, startNode, tempDir } from './lib/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('socket activation', () => {
  test('the node serves on the socket it was handed, and on -port when the hand-over is not for it', async () => {
    const held = heldListener();
    try {
      // Connections made before the node runs wait in the queue.
      const early = fetch(`http://127.0.0.1:${held.port}/login`);
      const node = await startNode({ listener: held, wait: false });
      try {
        assert.equal((await early).status, 200);
        await node.waitForLog(new RegExp(`\\[node\\] 在 systemd 传入的套接字上服务 端口=${held.port}$`));
      } finally {
        assert.deepEqual(await node.stop(), { code: 0, signal: null });
      }
    } finally {
      held.close();
    }

    // Variables meant for another process: bound as without them.
    const node = await startNode({ env: { LISTEN_FDS: '1', LISTEN_PID: '1' } });
    try {
      assert.equal((await node.fetch('/login')).status, 200);
      assert.ok(!/传入的套接字/.test(node.stdout()));
    } finally {
      await node.stop();
    }
  });

  test('a hand-over the node cannot use stops it with the reason', async () => {
    const dir = tempDir();
    const file = path.join(dir, 'not-a-socket');
    writeFileSync(file, '');
    const fileFd = openSync(file, 'r');
    const unlistened = net._createServerHandle('127.0.0.1', 0, 4);
    const held = heldListener();
    const cases = [
      { what: 'a file', listener: { fd: fileFd, port: await freePort() }, want: /监听失败: listen fd: 描述符 3 不是套接字/ },
      { what: 'a socket not listening', listener: { fd: unlistened.fd, port: await freePort() }, want: /描述符 3 上的 TCP 套接字没有在监听/ },
      { what: 'two sockets', listener: held, env: { LISTEN_FDS: '2' }, want: /systemd 传入了 2 个监听套接字，节点只用一个/ },
    ];
    try {
      for (const c of cases) {
        const node = await startNode({ listener: c.listener, env: c.env, wait: false });
        const { code } = await node.exited;
        assert.equal(code, 1, c.what);
        assert.match(node.stdout(), c.want, c.what);
        await node.stop();
      }
    } finally {
      closeSync(fileFd);
      unlistened.close();
      held.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

// The notification socket, each datagram with the time it came.
async function notifyListener(dir) {
  const sock = path.join(dir, 'notify.sock');
  const proc = spawn('python3', [path.join(here, 'lib/notify_listener.py'), sock], { stdio: ['ignore', 'pipe', 'inherit'] });
  const messages = [];
  const lines = readline.createInterface({ input: proc.stdout });
  await new Promise((resolve, reject) => {
    proc.once('exit', (code) => reject(new Error(`notify listener exited with ${code}`)));
    lines.on('line', (l) => {
      if (l === 'listening') return resolve();
      messages.push({ at: Date.now(), text: JSON.parse(l) });
    });
  });
  return { path: sock, messages, close: () => proc.kill() };
}

describe('notifications', () => {
  test('STATUS while opening, READY once it accepts, watchdog pings that stop while the process stands still, STOPPING', async () => {
    const dir = tempDir();
    const listener = await notifyListener(dir);
    const watchdogMs = 3000;
    const node = await startNode({
      dir, wait: false, env: { NOTIFY_SOCKET: listener.path, WATCHDOG_USEC: String(watchdogMs * 1000) },
    });
    const msgs = listener.messages;
    const texts = () => msgs.map((m) => m.text);
    try {
      const until = async (pred, what) => {
        for (let i = 0; i < 1500 && !pred(); i++) await sleep(10);
        assert.ok(pred(), `${what}; got ${JSON.stringify(texts())}`);
      };
      await until(() => msgs.some((m) => m.text.startsWith('READY=1')), 'READY=1');
      // Ready means accepting: a request now is answered.
      assert.equal((await node.fetch('/login')).status, 200);
      const [opening, ready] = texts();
      assert.equal(opening, `STATUS=正在打开数据库 ${path.join(dir, 'vorn.db')}`);
      assert.match(ready, new RegExp(`^READY=1\\nSTATUS=服务中 端口=${node.port} v2\\.0\\.0 用户=0 账号=0 库=`));

      // Pings every half interval; none while the process is stopped for
      // longer than the interval (a manager would kill it), then again.
      await until(() => texts().filter((t) => t === 'WATCHDOG=1').length >= 2, 'two pings');
      const stoppedAt = Date.now();
      process.kill(node.proc.pid, 'SIGSTOP');
      await sleep(watchdogMs + 1000);
      const resumedAt = Date.now();
      process.kill(node.proc.pid, 'SIGCONT');
      const pingsAt = () => msgs.filter((m) => m.text === 'WATCHDOG=1').map((m) => m.at);
      await until(() => pingsAt().some((at) => at > resumedAt), 'a ping after SIGCONT');
      assert.ok(!pingsAt().some((at) => at > stoppedAt + 200 && at < resumedAt), 'no ping while stopped');

      node.proc.kill('SIGTERM');
      assert.deepEqual(await node.exited, { code: 0, signal: null });
      const t = texts();
      const stopping = t.findIndex((x) => x.startsWith('STOPPING=1'));
      assert.ok(stopping > 0, JSON.stringify(t));
      assert.match(t[stopping], /^STOPPING=1\nSTATUS=正在优雅关闭/);
      assert.equal(t.slice(stopping + 1).length, 0, 'nothing after STOPPING=1');
      // READY once, first after the opening status; only pings in between.
      assert.deepEqual([...new Set(t.slice(2, stopping))], ['WATCHDOG=1']);
    } finally {
      await node.stop('SIGKILL');
      listener.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('without NOTIFY_SOCKET nothing is sent and the node runs as before', async () => {
    const node = await startNode({ env: { WATCHDOG_USEC: '1000000' } });
    try {
      assert.equal((await node.fetch('/login')).status, 200);
    } finally {
      assert.deepEqual(await node.stop(), { code: 0, signal: null });
    }
    assert.ok(!/通知|看门狗/.test(node.stdout()), node.stdout());
  });
});
