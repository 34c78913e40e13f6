// Online backup with the real binary: a copy taken while metered calls keep
// the node writing is a sound database with every account, and the node
// answers throughout.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { runBin, startNode, startSim, startSimOnPowerPort, sql, tempDir } from './lib/harness.mjs';

const POWER_PORT = Number(process.env.VORN_POWER_PORT || 15599);
const TOKEN = 'tok-backup-0123456789abcdef';
const ACCOUNTS = 300;

function seed(dbPath) {
  const t = Math.floor(Date.now() / 1000);
  sql(dbPath, `
    INSERT INTO node_users (id, username, password_hash, role, enabled, api_token, api_token_at, created_at)
      VALUES (1, 'alice', 'x', 'admin', 1, '${TOKEN}', ${t}, ${t});
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ACCOUNTS})
    INSERT INTO accounts (xcx_openid, openid, owner_user_id, userid, nickname, login_type, token, enabled,
                          created_at, updated_at, token_invalid_at, token_invalid_reason)
      SELECT 'xcx-' || i, '', 1, 'uid-' || i, 'nick', 'qq', 'tk', 1, ${t}, ${t}, 0, '' FROM n;`);
}

describe('backup while the node serves metered calls', () => {
  let sim;
  let node;
  let dir;
  before(async () => {
    sim = await startSimOnPowerPort({ powerPort: POWER_PORT });
    node = await startNode({ centerBase: sim.centerUrl, args: ['-ranklist-limit', '1000000', '-log-requests=false'] });
    seed(node.dbPath);
    dir = tempDir('vorn-backup-');
  });
  after(async () => {
    await node?.stop();
    await sim?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('the copy is sound, private, complete, and the node kept answering', async () => {
    let running = true;
    const statuses = [];
    const worker = async () => {
      while (running) {
        const r = await node.fetch('/searchherobyadcode?adcode=110000', { headers: { Authorization: `Bearer ${TOKEN}` } });
        await r.arrayBuffer();
        statuses.push(r.status);
      }
    };
    const workers = Array.from({ length: 4 }, worker);
    // Let counts start flowing into the ledger before copying.
    while (statuses.length < 50) await new Promise((r) => setTimeout(r, 10));

    const target = path.join(dir, 'nightly.db');
    writeFileSync(target, 'an older backup'); // replaced whole, never appended to
    const r = await runBin(['backup', target, '-db', node.dbPath]);
    const during = statuses.length;
    await new Promise((res) => setTimeout(res, 200));
    running = false;
    await Promise.all(workers);

    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout, new RegExp(`^已备份数据库 ${node.dbPath.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} -> ${target.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}（\\d+ 页，\\d+ 字节，权限 0600）\\n$`));
    assert.equal(r.stderr, '');
    assert.equal(statSync(target).mode & 0o777, 0o600);
    assert.deepEqual(readdirSync(dir), ['nightly.db'], 'no temporary file is left behind');

    assert.deepEqual(sql(target, 'PRAGMA integrity_check;'), ['ok']);
    assert.deepEqual(sql(target, 'SELECT count(*) FROM accounts;'), [String(ACCOUNTS)]);
    assert.deepEqual(sql(target, "SELECT username FROM node_users;"), ['alice']);
    // The quota rows are a snapshot: never more calls than the node had answered by then.
    const used = Number(sql(target, 'SELECT COALESCE(SUM(used), 0) FROM ranklist_quota;')[0]);
    assert.ok(used <= statuses.length, `${used} counted in the copy, ${statuses.length} answered`);

    assert.ok(statuses.length > during, 'calls went on being answered after the copy');
    assert.deepEqual([...new Set(statuses)], [200]);
  });
});

describe('backup refusals', () => {
  let dir;
  before(() => { dir = tempDir('vorn-backup-'); });
  after(() => rmSync(dir, { recursive: true, force: true }));

  test('usage, missing database, target is the database, unwritable directory', async () => {
    const db = path.join(dir, 'vorn.db');
    let r = await runBin(['backup', '-db', db]);
    assert.equal(r.code, 2);
    assert.equal(r.stderr, '用法: vorn-node-v2 backup <备份文件> [-db 库路径]\n');

    r = await runBin(['backup', path.join(dir, 'copy.db'), '-db', db]);
    assert.equal(r.code, 1);
    assert.equal(r.stderr, `备份数据库失败: 数据库文件不存在: ${db}\n`);
    assert.ok(!existsSync(db), 'a missing database is not created');
    assert.ok(!existsSync(path.join(dir, 'copy.db')));

    assert.equal((await runBin(['listusers', '-db', db])).code, 0); // creates it
    r = await runBin(['backup', db, '-db', db]);
    assert.equal(r.code, 1);
    assert.equal(r.stderr, '备份数据库失败: 备份文件不能是数据库本身\n');

    r = await runBin(['backup', path.join(dir, 'no-such-dir', 'copy.db'), '-db', db]);
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^备份数据库失败: 创建临时文件失败 .*no-such-dir.*: No such file or directory\n$/);
  });
});
