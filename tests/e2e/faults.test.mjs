// The node under metered load when it is killed (kill -9), asked to stop
// (SIGTERM), or cannot write for a while (as on a full disk): the database
// stays sound, and the counts lost are at most those of the last commit delay
// (none at all on SIGTERM or after writing works again).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { runBin, startNode, startSim, sql, tempDir, waitFor } from './lib/harness.mjs';

const POWER_PORT = Number(process.env.VORN_POWER_PORT || 15599);
const TOKEN = 'tok-fault-0123456789abcdef';
const ACCOUNTS = 20;
const CONCURRENCY = 8;
// What one count may wait in memory before it is committed (the node's
// commit delay, 10 ms), with room for the commit itself on a busy machine.
const COMMIT_WINDOW_S = 0.1;

let sim;

before(async () => {
  sim = await startSim({ powerPort: POWER_PORT, log: false });
});
after(async () => {
  await sim?.close();
});

function seed(dbPath) {
  const t = Math.floor(Date.now() / 1000);
  const rows = [];
  for (let i = 1; i <= ACCOUNTS; i++) {
    rows.push(`(${i}, 'xcx-f${i}', '', 1, 'uid-${i}', 'nick', 'qq', 'tk', 1, ${t}, ${t}, 0, '')`);
  }
  sql(dbPath, `
    INSERT INTO node_users (id, username, password_hash, role, enabled, api_token, api_token_at, created_at)
      VALUES (1, 'loader', 'x', 'user', 1, '${TOKEN}', ${t}, ${t});
    INSERT INTO accounts (id, xcx_openid, openid, owner_user_id, userid, nickname, login_type, token, enabled,
                          created_at, updated_at, token_invalid_at, token_invalid_reason) VALUES ${rows.join(',')};`);
}

const usedSum = (dbPath) => Number(sql(dbPath, 'SELECT COALESCE(SUM(used), 0) FROM ranklist_quota;')[0]);

// Metered calls from CONCURRENCY loops until stop() resolves; counts the 2xx
// replies and the failures (a stopped node fails the calls in flight).
function load(node) {
  let running = true;
  const seen = { ok: 0, other: 0, failed: 0, started: Date.now() };
  const loop = async () => {
    while (running) {
      try {
        const r = await fetch(`${node.base}/searchherobyadcode?hero_id=1&adcode=110000`, {
          headers: { Authorization: `Bearer ${TOKEN}` },
        });
        await r.arrayBuffer();
        if (r.status >= 200 && r.status < 300) seen.ok++;
        else seen.other++;
      } catch {
        seen.failed++;
        // A node that is gone refuses at once: do not spin.
        await new Promise((res) => setTimeout(res, 5));
      }
    }
  };
  const loops = Array.from({ length: CONCURRENCY }, loop);
  return {
    seen,
    stop: async () => {
      running = false;
      await Promise.all(loops);
      seen.seconds = (Date.now() - seen.started) / 1000;
      return seen;
    },
  };
}

// The stop comes in the middle of a load, however fast the machine is.
async function servedAtLeast(seen, n) {
  while (seen.ok < n) await new Promise((res) => setTimeout(res, 20));
}

async function freshNode(dir = tempDir('vorn-faults-')) {
  // A large limit: the quota never refuses during the load.
  const args = ['-ranklist-limit', '100000000'];
  const node = await startNode({ dir, args });
  seed(node.dbPath);
  return { dir, args, node };
}

test('kill -9 under metered load: file sound, counts lost at most the last commit delay', async (t) => {
  const { dir, args, node } = await freshNode();
  try {
    const l = load(node);
    await servedAtLeast(l.seen, 200);
    node.proc.kill('SIGKILL');
    await node.exited;
    const seen = await l.stop();

    const again = await startNode({ dir, args });
    try {
      assert.deepEqual(sql(again.dbPath, 'PRAGMA integrity_check;'), ['ok']);
      const used = usedSum(again.dbPath);
      const rate = seen.ok / seen.seconds;
      const bound = Math.ceil(rate * COMMIT_WINDOW_S) + CONCURRENCY;
      const lost = seen.ok - used;
      t.diagnostic(`kill -9: ${seen.ok} 2xx seen, ${used} counted, ${lost} lost at ${rate.toFixed(0)} calls/s (bound ${bound})`);
      // A count may be committed for a reply that never reached the caller.
      assert.ok(used <= seen.ok + CONCURRENCY, `${used} counted for ${seen.ok} replies`);
      assert.ok(lost <= bound, `${lost} counts lost (bound ${bound})`);
    } finally {
      await again.stop();
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('SIGTERM under metered load: exit 0, every count committed', async () => {
  const { dir, node } = await freshNode();
  try {
    const l = load(node);
    await servedAtLeast(l.seen, 100);
    node.proc.kill('SIGTERM');
    const { code } = await node.exited;
    const seen = await l.stop();
    assert.equal(code, 0, node.stdout());
    assert.match(node.stdout(), /\[node\] 已退出/);
    // Read with the node stopped: what it committed on the way out.
    assert.deepEqual(sql(node.dbPath, 'PRAGMA integrity_check;'), ['ok']);
    assert.equal(usedSum(node.dbPath), seen.ok);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// Two ways writing stops: a file size limit of 0 set from outside on the
// running node (every write that grows a file fails with EFBIG), and a real
// full disk, a small tmpfs filled to its last byte (ENOSPC), where this
// machine lets the tests mount one.
const blockers = [
  {
    name: 'a file size limit of 0',
    setUp: () => ({
      dir: tempDir('vorn-faults-'),
      // the soft limit only: raising it again needs no privilege
      block: (node) => execFileSync('prlimit', ['--pid', String(node.proc.pid), '--fsize=0:unlimited']),
      unblock: (node) => execFileSync('prlimit', ['--pid', String(node.proc.pid), '--fsize=unlimited:unlimited']),
      cleanUp: () => {},
    }),
  },
  {
    name: 'a full disk',
    setUp: () => {
      const dir = tempDir('vorn-faults-');
      try {
        execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=32m,mode=0700', 'tmpfs', dir], { stdio: 'pipe' });
      } catch (e) {
        rmSync(dir, { recursive: true, force: true });
        return { skip: `no tmpfs can be mounted here: ${String(e.stderr || e.message).trim()}` };
      }
      const filler = path.join(dir, 'filler');
      return {
        dir,
        block: () => {
          // dd stops at the first failed write: the file system is then full
          try {
            execFileSync('dd', ['if=/dev/zero', `of=${filler}`, 'bs=64k'], { stdio: 'pipe' });
          } catch (e) {
            assert.match(String(e.stderr), /No space left on device/);
          }
        },
        unblock: () => rmSync(filler),
        cleanUp: () => execFileSync('umount', [dir]),
      };
    },
  },
];

for (const blocker of blockers) {
  test(`writes refused by ${blocker.name} under metered load: clear errors, no crash, counts committed once writing works again`, async (t) => {
    const way = blocker.setUp();
    if (way.skip) return t.skip(way.skip);
    const { dir, node } = await freshNode(way.dir);
    try {
      const r = await runBin(['adduser', 'writer', 'Passw0rd!', '-db', node.dbPath]);
      assert.equal(r.code, 0, r.stderr);
      const signIn = () => fetch(`${node.base}/api/auth/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Origin: node.base },
        body: JSON.stringify({ username: 'writer', password: 'Passw0rd!' }),
      });
      const l = load(node);
      await servedAtLeast(l.seen, 100);
      way.block(node);
      await node.waitForLog(/\[meter\] 额度记账写入失败（\d+ 次调用留在内存中，稍后重试）: /);
      const before = l.seen.ok;
      await servedAtLeast(l.seen, before + 100);  // metered calls go on from memory

      // A sign-in has a session to store: refused with the node's own words.
      const refused = await signIn();
      assert.equal(refused.status, 500);
      assert.match((await refused.json()).detail, /^服务内部错误: \S/);
      await node.waitForLog(/\[auth\] 登录出错 user=writer ip=127\.0\.0\.1: /);
      assert.equal(node.proc.exitCode, null, 'the node is still running');

      way.unblock(node);
      const seen = await l.stop();
      assert.equal(seen.other, 0, 'every metered call was answered');
      await waitFor(() => usedSum(node.dbPath) === seen.ok, { what: `${seen.ok} counts committed` });
      assert.equal((await signIn()).status, 200);
      assert.equal(node.proc.exitCode, null);
      const { code } = await node.stop();
      assert.equal(code, 0, node.stdout());
      assert.deepEqual(sql(node.dbPath, 'PRAGMA integrity_check;'), ['ok']);
      assert.equal(usedSum(node.dbPath), seen.ok);
    } finally {
      if (node.proc.exitCode === null) await node.stop();
      way.cleanUp();
      rmSync(dir, { recursive: true, force: true });
    }
  });
}
