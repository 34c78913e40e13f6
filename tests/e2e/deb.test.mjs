// The Debian package on this machine: build it with cpack, install it with
// dpkg, check files, user and unit, run the binary the way the unit does and
// sign in, then purge it. Runs as root only, and only when nothing of the
// package is on the machine before; it removes whatever it put there even
// when a step fails. VORN_DEB_TEST=0 skips it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { binPath, freePort, tempDir } from './lib/harness.mjs';

const PKG = 'vorn-node-v2';
const USER = 'vorn-node-v2';
const STATE = '/var/lib/vorn-node-v2';
const OPTIONS = '/etc/default/vorn-node-v2';
const UNIT = '/lib/systemd/system/vorn-node-v2.service';
const SOCKET = '/lib/systemd/system/vorn-node-v2.socket';
const GENERATOR = '/lib/systemd/system-generators/vorn-node-v2-generator';
const buildDir = path.dirname(binPath);

const run = (cmd, args, opts = {}) => spawnSync(cmd, args, { encoding: 'utf8', ...opts });
const has = (cmd) => run('sh', ['-c', `command -v ${cmd}`]).status === 0;
const installed = () => run('dpkg-query', ['-W', '-f=${Status}', PKG]).stdout.includes('installed');
const userExists = () => run('getent', ['passwd', USER]).status === 0;
const groupExists = () => run('getent', ['group', USER]).status === 0;

function whyNot() {
  if (process.env.VORN_DEB_TEST === '0') return 'VORN_DEB_TEST=0';
  if (process.getuid?.() !== 0) return 'needs root (dpkg -i)';
  for (const c of ['cpack', 'dpkg', 'dpkg-deb', 'setpriv', 'runuser', 'lintian']) if (!has(c)) return `${c} is missing`;
  if (!existsSync(path.join(buildDir, 'CPackConfig.cmake'))) return `no CPackConfig.cmake in ${buildDir}`;
  if (installed() || userExists() || groupExists() || existsSync(STATE) || existsSync(OPTIONS)) {
    return `${PKG} (or its user or files) is already on this machine: not touching it`;
  }
  return null;
}
const skip = whyNot();

describe('Debian package', { skip: skip ?? false }, () => {
  const work = skip ? null : tempDir('vorn-deb-');
  let deb;
  let proc;
  let createdUser = false;

  after(() => {
    if (proc && proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    if (installed() || run('dpkg-query', ['-W', PKG]).status === 0) run('dpkg', ['--purge', PKG]);
    // The package keeps data and user on purge by design; the test made them.
    if (createdUser || userExists()) run('userdel', [USER]);
    if (groupExists()) run('groupdel', [USER]);
    rmSync(STATE, { recursive: true, force: true });
    rmSync(OPTIONS, { force: true });
    rmSync(work, { recursive: true, force: true });
  });

  test('cpack builds vorn-node-v2_<version>_<arch>.deb with its files and computed dependencies', () => {
    const arch = execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim();
    const r = run('cpack', ['-G', 'DEB', '--config', path.join(buildDir, 'CPackConfig.cmake'), '-B', work]);
    assert.equal(r.status, 0, r.stdout + r.stderr);
    deb = path.join(work, `${PKG}_2.0.0_${arch}.deb`);
    assert.ok(existsSync(deb), `found: ${readdirSync(work).join(' ')}`);

    const files = execFileSync('dpkg-deb', ['-c', deb], { encoding: 'utf8' });
    for (const f of ['./usr/bin/vorn-node-v2', `.${UNIT}`, `.${SOCKET}`, `.${GENERATOR}`, `.${OPTIONS}`,
      './usr/share/doc/vorn-node-v2/vorn-node-v2.conf', './usr/share/doc/vorn-node-v2/README.md',
      './usr/share/doc/vorn-node-v2/copyright', './usr/share/doc/vorn-node-v2/changelog.gz',
      './usr/share/doc/vorn-node-v2/vorn-node-v2.grafana.json', './usr/share/doc/vorn-node-v2/vorn-node-v2.rules.yml',
      './usr/share/man/man8/vorn-node-v2.8.gz', './usr/share/lintian/overrides/vorn-node-v2']) {
      assert.ok(files.includes(` ${f}\n`), `${f} in\n${files}`);
    }
    const depends = execFileSync('dpkg-deb', ['-f', deb, 'Depends'], { encoding: 'utf8' });
    for (const lib of ['libc6', 'libsqlite3-0', 'libssl3', 'libprometheus-cpp-core']) {
      assert.ok(depends.includes(lib), `Depends names ${lib}: ${depends}`);
    }
    assert.doesNotMatch(execFileSync('dpkg-deb', ['-f', deb, 'Maintainer'], { encoding: 'utf8' }), /root|localhost/);
  });

  test('lintian reports no tag but the overridden ones; the debug symbols are kept beside the build', () => {
    assert.ok(deb, 'package built');
    // Every tag, info and pedantic ones too; overridden tags are not shown.
    const r = run('lintian', ['-I', '--pedantic', '--tag-display-limit', '0', '--fail-on', 'error,warning,info,pedantic', deb]);
    // A sanitizer build leaves _FORTIFY_SOURCE out: its runtime does those checks.
    const cache = path.join(buildDir, 'CMakeCache.txt');
    const sanitized = existsSync(cache) && /^VORN_SANITIZE:STRING=.+$/m.test(readFileSync(cache, 'utf8'));
    const tags = (r.stdout + r.stderr).split('\n').filter((l) => /^[EWIPX]: /.test(l))
      .filter((l) => !(sanitized && l.includes(' hardening-no-fortify-functions ')));
    assert.deepEqual(tags, [], r.stdout + r.stderr);
    // The shipped package comes from a release build; a sanitizer build's
    // toolchain strips it its own way.
    if (sanitized) return;
    assert.equal(r.status, 0, r.stdout + r.stderr);

    // The packaged binary is stripped; vorn-node-v2.debug holds its symbols
    // (same build id) and the binary names it.
    const x = path.join(work, 'x');
    execFileSync('dpkg-deb', ['-x', deb, x]);
    const bin = path.join(x, 'usr/bin/vorn-node-v2');
    const buildId = (f) => execFileSync('readelf', ['-n', f], { encoding: 'utf8' }).match(/Build ID: (\w+)/)?.[1];
    assert.match(execFileSync('file', [bin], { encoding: 'utf8' }), /, stripped/);
    const debug = `${binPath}.debug`;
    assert.ok(existsSync(debug), debug);
    assert.equal(buildId(debug), buildId(bin));
    assert.match(execFileSync('readelf', ['-S', debug], { encoding: 'utf8' }), /\.debug_info/);
    assert.match(execFileSync('readelf', ['--string-dump=.gnu_debuglink', bin], { encoding: 'utf8' }), /vorn-node-v2\.debug/);
  });

  test('dpkg -i creates the user, the state directory and a private options file; the units verify', (t) => {
    assert.ok(deb, 'package built');
    const r = run('dpkg', ['-i', deb]);
    createdUser = userExists();
    assert.equal(r.status, 0, r.stdout + r.stderr);

    const [, , uid, , , home, shell] = execFileSync('getent', ['passwd', USER], { encoding: 'utf8' }).trim().split(':');
    assert.ok(Number(uid) < 1000, `a system user (uid ${uid})`);
    assert.equal(home, STATE);
    assert.equal(shell, '/usr/sbin/nologin');
    const gid = Number(execFileSync('getent', ['group', USER], { encoding: 'utf8' }).split(':')[2]);

    const st = statSync(STATE);
    assert.equal(st.uid, Number(uid));
    assert.equal(st.mode & 0o777, 0o750);
    const opt = statSync(OPTIONS);
    assert.equal(opt.uid, 0);
    assert.equal(opt.gid, gid);
    assert.equal(opt.mode & 0o777, 0o640);
    assert.match(execFileSync('dpkg-query', ['-W', '-f=${Conffiles}', PKG], { encoding: 'utf8' }), /\/etc\/default\/vorn-node-v2 /);
    if (has('man')) {
      const man = run('man', ['--warnings', '-E', 'UTF-8', '-l', '/usr/share/man/man8/vorn-node-v2.8.gz'],
        { env: { ...process.env, LC_ALL: 'C.UTF-8', MANPAGER: 'cat' } });
      assert.equal(man.status, 0, man.stderr);
      assert.equal(man.stderr, '');
      assert.match(man.stdout, /^ {7}-metrics-addr string$/m);
    }

    if (has('systemd-analyze')) {
      const v = run('systemd-analyze', ['verify', SOCKET, UNIT]);
      assert.equal(v.status, 0, v.stdout + v.stderr);
      const s = run('systemd-analyze', ['security', '--offline=yes', UNIT]);
      const score = (s.stdout + s.stderr).match(/Overall exposure level for .*: ([\d.]+) (\S+)/);
      assert.ok(score, s.stdout + s.stderr);
      t.diagnostic(`systemd-analyze security: ${score[1]} ${score[2]}`);
      assert.ok(Number(score[1]) <= 2.0 && score[2] === 'OK', `exposure ${score[1]} ${score[2]}: OK or better`);
    } else {
      t.diagnostic('systemd-analyze is not installed: the unit was not verified');
    }
    if (!existsSync('/run/systemd/system')) {
      t.diagnostic('systemd is not running on this machine: the unit was verified, not started; the binary is started as the unit would');
    }
  });

  test('the generator gives the socket unit the port of the options file', () => {
    const out = path.join(work, 'generator');
    const original = execFileSync('cat', [OPTIONS], { encoding: 'utf8' });
    const cases = [
      ['-db /x -port 16001 -cookie-path /', '16001'],
      ['-port=16002 --port 16003', '16003'],
      ['-db /x', null],
      ['-port nope', null],
    ];
    try {
      for (const [opts, port] of cases) {
        rmSync(out, { recursive: true, force: true });
        execFileSync('sh', ['-c', `printf 'VORN_NODE_OPTS="%s"\n' "$1" > ${OPTIONS}`, 'sh', opts]);
        execFileSync(GENERATOR, [out, out, out]);
        const dropIn = path.join(out, 'vorn-node-v2.socket.d/port.conf');
        if (port === null) {
          assert.ok(!existsSync(dropIn), opts);
          continue;
        }
        assert.equal(readFileSync(dropIn, 'utf8'), `[Socket]\nListenStream=\nListenStream=${port}\n`, opts);
      }
    } finally {
      writeFileSync(OPTIONS, original);
    }
    if (has('systemd-analyze')) {
      // the unit with its drop-in as systemd would load it
      const v = run('systemd-analyze', ['verify', SOCKET], { env: { ...process.env, SYSTEMD_UNIT_PATH: `${out}:` } });
      assert.equal(v.status, 0, v.stdout + v.stderr);
    }
  });

  test('run as the unit does: its user, its options file; the command line as the README shows; sign in', async () => {
    assert.ok(installed(), 'package installed');
    const db = `${STATE}/vorn.db`;
    const add = run('runuser', ['-u', USER, '--', 'vorn-node-v2', 'adduser', 'admin', 'Passw0rd', '-db', db]);
    assert.equal(add.status, 0, add.stdout + add.stderr);
    assert.match(add.stdout, /已创建节点用户 id=1 用户名=admin 角色=admin/);

    // EnvironmentFile= and $VORN_NODE_OPTS split at blanks, as systemd does;
    // only the port is ours, added last.
    const opts = execFileSync('sh', ['-c', `. ${OPTIONS} && printf %s "$VORN_NODE_OPTS"`], { encoding: 'utf8' })
      .split(/\s+/).filter(Boolean);
    assert.ok(opts.includes(db), `the options name the packaged database: ${opts.join(' ')}`);
    const port = await freePort();
    proc = spawn('setpriv', ['--reuid', USER, '--regid', USER, '--init-groups', '--',
      '/usr/bin/vorn-node-v2', ...opts, '-port', String(port)], { cwd: STATE, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    proc.stdout.on('data', (d) => { out += d; });
    proc.stderr.on('data', (d) => { out += d; });
    const exited = new Promise((res) => proc.on('exit', (code) => res(code)));

    let r;
    for (let i = 0; i < 300 && !r; i++) {
      r = await fetch(`http://127.0.0.1:${port}/api/auth/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ username: 'admin', password: 'Passw0rd' }),
      }).catch(() => null);
      if (!r) await new Promise((res) => setTimeout(res, 50));
    }
    assert.ok(r, `the node answered:\n${out}`);
    assert.equal(r.status, 200, await r.text());
    assert.match(r.headers.get('set-cookie') ?? '', /^vorn_sid=/);
    assert.match(out, new RegExp(`\\[node\\] 启动 v2\\.0\\.0 .* 库=${db}\\(schema=4 用户=1 账号=0\\)`));

    proc.kill('SIGTERM');
    assert.equal(await exited, 0);
    assert.match(out, /\[node\] 已退出/);
    const owner = statSync(db).uid;
    assert.equal(owner, Number(execFileSync('id', ['-u', USER], { encoding: 'utf8' })), 'the database belongs to the service user');
  });

  test('dpkg --purge removes the package files', () => {
    const r = run('dpkg', ['--purge', PKG]);
    assert.equal(r.status, 0, r.stdout + r.stderr);
    for (const f of ['/usr/bin/vorn-node-v2', UNIT, SOCKET, GENERATOR, OPTIONS]) assert.ok(!existsSync(f), `${f} removed`);
  });
});
