// The user-administration command line of the real binary on temporary
// databases: messages, output streams and exit codes of every subcommand.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import path from 'node:path';
import { runBin, tempDir } from './lib/harness.mjs';

const PW = 'Passw0rd';
const sql = (db, q) => execFileSync('sqlite3', ['-separator', '\t', db, q], { encoding: 'utf8' }).trim();
const tokenLine = /^接口凭证已生成（vorn_[A-Za-z0-9_-]{7}……，登录后在 \/batch_login 的凭证卡片可查看 \/ 复制 \/ 重置）$/;

function fresh() {
  const dir = tempDir('vorn-cli-');
  const db = path.join(dir, 'vorn.db');
  const cli = (word, ...args) => runBin([word, '-db', db, ...args], { cwd: dir });
  return { dir, db, cli };
}

// Expects one outcome: exit code, and exact standard output / error lines.
function expectRun(r, code, { out, err } = {}) {
  assert.equal(r.code, code, `stdout:\n${r.stdout}\nstderr:\n${r.stderr}`);
  if (out !== undefined) assert.deepEqual(r.stdout.split('\n').slice(0, -1), out);
  if (err !== undefined) assert.deepEqual(r.stderr.split('\n').slice(0, -1), err);
}

describe('adduser, passwd, role, deluser', () => {
  let t;
  before(() => { t = fresh(); });
  after(() => rmSync(t.dir, { recursive: true, force: true }));

  test('listusers on a new file creates the database and says there is nobody', async () => {
    const r = await t.cli('listusers');
    expectRun(r, 0, { out: ['当前没有任何节点用户。用 `vorn-node-v2 adduser <用户名> <口令>` 创建第一个（默认管理员）'], err: [] });
    assert.ok(existsSync(t.db));
  });

  test('the first user becomes admin, later ones user unless -role says otherwise', async () => {
    let r = await t.cli('adduser', 'alice', PW);
    assert.equal(r.code, 0, r.stderr);
    const out = r.stdout.split('\n');
    assert.deepEqual(out.slice(0, 2), ['库中还没有任何用户，本次创建的用户将作为管理员', '已创建节点用户 id=1 用户名=alice 角色=admin']);
    assert.match(out[2], tokenLine);

    r = await t.cli('adduser', ' bob ', PW);
    assert.equal(r.stdout.split('\n')[0], '已创建节点用户 id=2 用户名=bob 角色=user');

    // -role after the password, as the usage shows, or before the names
    r = await runBin(['ADDUSER', 'carol', PW, '-db', t.db, '-role', 'ADMIN']);
    assert.equal(r.stdout.split('\n')[0], '已创建节点用户 id=3 用户名=carol 角色=admin', r.stderr);
    r = await t.cli('adduser', '-role', 'admin', 'dave', PW);
    assert.equal(r.stdout.split('\n')[0], '已创建节点用户 id=4 用户名=dave 角色=admin');

    // the store keeps a bcrypt hash, never the password
    assert.match(sql(t.db, "SELECT password_hash FROM node_users WHERE username = 'alice'"), /^\$2a\$12\$.{53}$/);
  });

  test('adduser failures', async () => {
    const cases = [
      [['carol2', 'abc'], 1, ['创建用户失败: 口令至少 8 位']],
      [['ALICE', PW], 1, ['创建用户失败: 记录冲突: 用户名 ALICE 已存在']],
      [['a.b', PW], 1, ['创建用户失败: 用户名只能包含字母、数字、下划线或中划线']],
      [['eve', PW, '-role', 'root'], 1, ['创建用户失败: 角色只能是 admin 或 user']],
      [['onlyname'], 2, ['用法: vorn-node-v2 adduser <用户名> <口令> [-role admin|user]']],
    ];
    for (const [args, code, err] of cases) expectRun(await t.cli('adduser', ...args), code, { out: [], err });
  });

  test('listusers aligns its table by characters', async () => {
    sql(t.db, "UPDATE node_users SET last_login_at = 1700000000, enabled = 0 WHERE username = 'bob'");
    const r = await t.cli('listusers');
    assert.equal(r.code, 0, r.stderr);
    const pad = (n) => String(n).padStart(2, '0');
    const timeText = (s) => {
      if (s <= 0) return '-';
      const d = new Date(s * 1000);
      return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
    };
    const rows = [['ID', '用户名', '角色', '状态', '账号数', '接口凭证', '创建时间', '最后登录']];
    for (const line of sql(t.db, 'SELECT id, username, role, enabled, api_token, created_at, last_login_at FROM node_users ORDER BY id').split('\n')) {
      const [id, name, role, enabled, token, created, last] = line.split('\t');
      assert.equal(token.length, 48);
      rows.push([id, name, role, enabled === '1' ? '已启用' : '已停用', '0', `${token.slice(0, 12)}…`, timeText(+created), timeText(+last)]);
    }
    const width = rows[0].map((_, c) => Math.max(...rows.map((row) => [...row[c]].length)) + 2);
    const want = rows.map((row) => row.map((cell, c) => (c === row.length - 1 ? cell : cell + ' '.repeat(width[c] - [...cell].length))).join(''));
    expectRun(r, 0, { out: want, err: [] });
    assert.match(r.stdout, /\n1 +alice +admin +已启用 +0 +vorn_\S{7}… +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d +-\n/);
  });

  test('passwd', async () => {
    expectRun(await t.cli('passwd', 'BOB', 'NewPassw0rd'), 0,
      { out: ['已更新 bob 的口令（口令需 8-72 字节且同时含字母与数字）', '已注销 bob 的 0 个页面会话（需重新登录）'], err: [] });
    expectRun(await t.cli('passwd', 'bob', 'short'), 1, { out: [], err: ['修改口令失败: 口令至少 8 位'] });
    expectRun(await t.cli('passwd', 'nobody', PW), 1, { out: [], err: ['用户不存在: nobody'] });
    expectRun(await t.cli('passwd', 'bob'), 2, { out: [], err: ['用法: vorn-node-v2 passwd <用户名> <新口令>'] });
  });

  test('role', async () => {
    expectRun(await t.cli('role', 'bob', ' Admin '), 0, { out: ['已把 bob 的角色改为 admin', '已注销 bob 的 0 个页面会话（需重新登录）'], err: [] });
    expectRun(await t.cli('role', 'bob', 'admin'), 0, { out: ['已把 bob 的角色改为 admin', '已注销 bob 的 0 个页面会话（需重新登录）'] });
    expectRun(await t.cli('role', 'bob', 'user'), 0, { out: ['已把 bob 的角色改为 user', '已注销 bob 的 0 个页面会话（需重新登录）'] });
    expectRun(await t.cli('role', 'bob', 'superuser'), 2, { out: [], err: ['角色不合法: 角色只能是 admin 或 user'] });
    expectRun(await t.cli('role', 'nobody', 'user'), 1, { err: ['用户不存在: nobody'] });
    expectRun(await t.cli('role', 'bob'), 2, { err: ['用法: vorn-node-v2 role <用户名> admin|user'] });
    // the subcommand word is read trimmed and in any case
    const r = await runBin([' Role ', '-db', t.db, 'bob', 'user']);
    expectRun(r, 0, { out: ['已把 bob 的角色改为 user', '已注销 bob 的 0 个页面会话（需重新登录）'] });
  });

  test('deluser', async () => {
    expectRun(await t.cli('deluser', 'Bob'), 0, { out: ['已删除节点用户 bob（连带删除其 0 个营地账号与会话）'], err: [] });
    expectRun(await t.cli('deluser', 'bob'), 1, { out: [], err: ['用户不存在: bob'] });
    expectRun(await t.cli('deluser'), 2, { out: [], err: ['用法: vorn-node-v2 deluser <用户名>'] });
  });
});

describe('last-admin protection', () => {
  let t;
  before(async () => {
    t = fresh();
    expectRun(await t.cli('adduser', 'alice', PW), 0);
    expectRun(await t.cli('adduser', 'bob', PW), 0);
  });
  after(() => rmSync(t.dir, { recursive: true, force: true }));

  test('the only admin can be neither demoted nor deleted', async () => {
    expectRun(await t.cli('role', 'alice', 'user'), 1, { out: [], err: ['这是唯一的管理员，降级后将无人能管理节点；请先创建另一个管理员'] });
    expectRun(await t.cli('deluser', 'alice'), 1, { out: [], err: ['这是唯一的管理员，删除后将无人能管理节点；请先创建另一个管理员'] });
    assert.equal(sql(t.db, "SELECT role FROM node_users WHERE username = 'alice'"), 'admin');
  });

  test('another admin, even a disabled one, lifts the protection', async () => {
    expectRun(await t.cli('role', 'bob', 'admin'), 0);
    sql(t.db, "UPDATE node_users SET enabled = 0 WHERE username = 'bob'");
    expectRun(await t.cli('role', 'alice', 'user'), 0, { out: ['已把 alice 的角色改为 user', '已注销 alice 的 0 个页面会话（需重新登录）'] });
    // bob is now the only admin
    expectRun(await t.cli('deluser', 'bob'), 1, { err: ['这是唯一的管理员，删除后将无人能管理节点；请先创建另一个管理员'] });
  });
});

describe('options', () => {
  let t;
  before(() => { t = fresh(); });
  after(() => rmSync(t.dir, { recursive: true, force: true }));

  test('-h prints the usage on standard output and exits 2', async () => {
    const r = await runBin(['LISTUSERS', '-h'], { cwd: t.dir });
    expectRun(r, 2, {
      out: [
        '用法: vorn-node-v2 listusers [-db 库路径] …',
        '',
        '  -db string',
        '    \tSQLite 库文件路径 (default "data/vorn.db")',
        '  -role string',
        '    \t角色：admin 或 user（adduser 用，首个用户默认 admin）',
      ],
      err: [],
    });
    assert.ok(!existsSync(path.join(t.dir, 'data')));
  });

  test('parse errors exit 2, also after adduser\'s positional arguments', async () => {
    let r = await t.cli('listusers', '-bogus');
    assert.equal(r.code, 2);
    assert.equal(r.stdout.split('\n')[0], 'flag provided but not defined: -bogus');
    r = await t.cli('adduser', 'zed', PW, '-role');
    assert.equal(r.code, 2);
    assert.equal(r.stdout.split('\n')[0], 'flag needs an argument: -role');
    assert.ok(!existsSync(t.db)); // refused before the store was opened
  });

  test('default database path and a database that cannot be opened', async () => {
    let r = await runBin(['listusers'], { cwd: t.dir });
    assert.equal(r.code, 0, r.stderr);
    assert.ok(existsSync(path.join(t.dir, 'data/vorn.db')));
    // Without -db the output says which file it was (a -db given says so itself).
    assert.equal(r.stdout.split('\n')[0], '数据库: data/vorn.db（默认库；其他库用 -db 指定）');

    const bad = path.join(t.dir, 'data/vorn.db/sub/x.db'); // a file stands where a directory must be
    r = await runBin(['listusers', '-db', bad]);
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    assert.ok(r.stderr.startsWith(`打开数据库失败(${bad}): `), r.stderr);
  });
});
