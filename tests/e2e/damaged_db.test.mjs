// A damaged database file at start: the node says so in its own words and
// exits 1, and leaves the file's bytes exactly as they were, so the operator
// can still restore or examine it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, rmSync, truncateSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { runBin, startNode, sql, tempDir } from './lib/harness.mjs';
import { prng } from './lib/traffic.mjs';

const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

// A real database of the node's, large enough to span many pages.
async function realDatabase(file) {
  const r = await runBin(['adduser', 'alice', 'Passw0rd-1', '-db', file]);
  assert.equal(r.code, 0, r.stderr);
  sql(file, `PRAGMA journal_mode = DELETE;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
    INSERT INTO accounts (xcx_openid, owner_user_id, nickname, created_at, updated_at)
      SELECT 'damaged-' || i, 1, 'nick ' || hex(randomblob(20)), 1, 1 FROM n;`);
  return readFileSync(file).length;
}

function randomBytes(n, seed) {
  const next = prng(seed);
  return Buffer.from(Array.from({ length: n }, () => Math.floor(next() * 256)));
}

const cases = [
  ['truncated to its first page', (f, size) => truncateSync(f, 4096)],
  ['truncated to half', (f, size) => truncateSync(f, Math.floor(size / 2))],
  ['cut inside the header page', (f) => truncateSync(f, 1000)],
  ['random bytes', (f) => writeFileSync(f, randomBytes(64 * 1024, 7))],
  ['not SQLite: a JSON text', (f) => writeFileSync(f, JSON.stringify({ accounts: [{ xcx_openid: 'x' }] }, null, 2).repeat(50))],
];

for (const [name, damage] of cases) {
  test(`damaged database (${name}): a clear error, exit 1, the file untouched`, async () => {
    const dir = tempDir('vorn-damaged-');
    try {
      const file = path.join(dir, 'vorn.db');
      const size = await realDatabase(file);
      damage(file, size);
      const before = sha256(file);
      const node = await startNode({ dir, wait: false });
      const { code } = await node.exited;
      assert.equal(code, 1, node.stdout() + node.stderr());
      assert.equal(sha256(file), before, 'the file was changed');
      assert.match(node.stdout(), /\[node\] 初始化本地数据库失败: 连接本地数据库失败\(.*vorn\.db\): 数据库文件已损坏或不是 SQLite 数据库（文件未改动，请检查路径或从备份恢复）: (database disk image is malformed|file is not a database)$/m);
      for (const side of ['-wal', '-journal']) assert.ok(!existsSync(file + side) || readFileSync(file + side).length === 0, `a ${side} file was left`);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
}
