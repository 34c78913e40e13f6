// Shared end-to-end helpers: the real node binary on a free loopback port with
// a temporary database, and the upstream simulator in-process.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const binPath = process.env.VORN_BIN || path.join(repoRoot, 'build/vorn-node-v2');
const require = createRequire(import.meta.url);
const sim = require(path.join(repoRoot, 'tools/upstream-sim/sim.js'));

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A fixed power port (the one the test build was configured with) is shared
// by the suites that need it: a suite finding it taken waits its turn.
export async function startSim(opts = {}) {
  const end = Date.now() + 240000;
  for (;;) {
    try {
      return await sim.start({ host: '127.0.0.1', centerPort: 0, powerPort: 0, ...opts });
    } catch (e) {
      if (e.code !== 'EADDRINUSE' || !opts.powerPort || Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 250));
    }
  }
}

function waitPort(port, proc, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      if (proc.exitCode !== null) return reject(new Error(`node exited with ${proc.exitCode}`));
      const c = net.connect(port, '127.0.0.1');
      c.once('connect', () => { c.destroy(); resolve(); });
      c.once('error', () => {
        c.destroy();
        if (Date.now() > end) return reject(new Error('node did not start listening'));
        setTimeout(attempt, 25);
      });
    };
    attempt();
  });
}

// Runs the binary to completion (command-line use); resolves {code, stdout, stderr}.
export function runBin(args, { cwd, input } = {}) {
  return new Promise((resolve) => {
    const p = spawn(binPath, args, { cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    p.stdout.on('data', (d) => { stdout += d; });
    p.stderr.on('data', (d) => { stderr += d; });
    p.on('close', (code) => resolve({ code, stdout, stderr }));
    // A command that exits before reading its input closes the pipe first.
    p.stdin.on('error', () => {});
    p.stdin.end(input ?? '');
  });
}

export function tempDir(prefix = 'vorn-e2e-') {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts the node. Options: args (extra options), centerBase, dir (data
// directory, temporary by default), port, env (added to the environment),
// wait (false: don't wait for the port), bin (another binary), listener (a
// held socket from heldListener, passed as systemd would: fd 3,
// LISTEN_FDS=1, LISTEN_PID of the node).
export async function startNode(opts = {}) {
  const dir = opts.dir ?? tempDir();
  const ownDir = !opts.dir;
  const port = opts.listener?.port ?? opts.port ?? (await freePort());
  const args = [
    '-port', String(port),
    '-db', path.join(dir, 'vorn.db'),
    '-node-id', opts.nodeId ?? 'test-node',
    ...(opts.centerBase ? ['-center-base', opts.centerBase] : []),
    ...(opts.args ?? []),
  ];
  let env = opts.env ? { ...process.env, ...opts.env } : process.env;
  const bin = opts.bin ?? binPath;
  const stdio = ['ignore', 'pipe', 'pipe'];
  // wrap: a launcher that execs the node, e.g. ['taskset', '-c', '0'].
  let cmd = opts.wrap ? [opts.wrap[0], [...opts.wrap.slice(1), bin, ...args]] : [bin, args];
  if (opts.listener) {
    // The shell's pid is the node's after exec.
    cmd = ['/bin/sh', ['-c', 'export LISTEN_PID=$$; exec "$0" "$@"', bin, ...args]];
    env = { LISTEN_FDS: '1', ...env };
    stdio.push(opts.listener.fd);
  }
  const proc = spawn(cmd[0], cmd[1], { cwd: dir, env, stdio });
  let out = '';
  let err = '';
  const waiters = [];
  proc.stdout.on('data', (d) => {
    out += d;
    for (const w of [...waiters]) w();
  });
  proc.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const node = {
    proc, port, dir, args,
    base: `http://127.0.0.1:${port}`,
    dbPath: path.join(dir, 'vorn.db'),
    stdout: () => out,
    stderr: () => err,
    lines: () => out.split('\n').filter(Boolean),
    exited,
    // Resolves with the first log line matching re (waits for it).
    waitForLog(re, timeoutMs = 10000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const line = out.split('\n').find((l) => re.test(l));
          if (line) {
            waiters.splice(waiters.indexOf(check), 1);
            clearTimeout(t);
            resolve(line);
          }
        };
        const t = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          reject(new Error(`no log line matching ${re}; got:\n${out}`));
        }, timeoutMs);
        waiters.push(check);
        check();
      });
    },
    async stop(signal = 'SIGTERM') {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
      const r = await exited;
      if (ownDir) rmSync(dir, { recursive: true, force: true });
      return r;
    },
    url: (p) => `http://127.0.0.1:${port}${p}`,
    fetch: (p, init = {}) => fetch(`http://127.0.0.1:${port}${p}`, { redirect: 'manual', ...init }),
  };
  if (opts.wait !== false) {
    try {
      await waitPort(port, proc);
    } catch (e) {
      await node.stop('SIGKILL');
      throw new Error(`${e.message}\nstdout:\n${out}\nstderr:\n${err}`);
    }
  }
  return node;
}

// Sends raw bytes on a fresh connection and resolves with everything the
// server sent until it closed (or timeoutMs passed).
export function rawExchange(port, chunks, { timeoutMs = 5000, gapMs = 0 } = {}) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    let data = '';
    const done = () => { clearTimeout(t); c.destroy(); resolve(data); };
    const t = setTimeout(done, timeoutMs);
    c.on('data', (d) => { data += d; });
    c.on('close', done);
    c.on('error', done);
    c.on('connect', async () => {
      for (const ch of [].concat(chunks)) {
        c.write(ch);
        if (gapMs) await new Promise((r) => setTimeout(r, gapMs));
      }
    });
  });
}

// Polls fn until it returns a truthy value.
export async function waitFor(fn, { timeoutMs = 10000, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A listening socket on a free loopback port that this process holds but
// never accepts on, as systemd holds a socket unit's: bound here, put in the
// listening state by a child, so connections queue until a node accepts.
export function heldListener() {
  const handle = net._createServerHandle('127.0.0.1', 0, 4);
  if (typeof handle === 'number') throw new Error(`bind: error ${handle}`);
  const addr = {};
  handle.getsockname(addr);
  execFileSync('python3', ['-c', 'import socket; socket.socket(fileno=3).listen(4096)'],
    { stdio: ['ignore', 'inherit', 'inherit', handle.fd] });
  return { fd: handle.fd, port: addr.port, close: () => handle.close() };
}

// Runs SQL on a database file with the sqlite3 shell (the node keeps the
// file in WAL mode, so this works while it runs). Returns the output rows.
export function sql(dbPath, statements) {
  const out = execFileSync('sqlite3', ['-batch', '-cmd', '.timeout 5000', dbPath, statements], { encoding: 'utf8' });
  return out.split('\n').filter(Boolean);
}

// The simulator on the build's fixed power-service port. Suites that run at
// the same time take turns: a taken port is retried until it is free.
export async function startSimOnPowerPort(opts, timeoutMs = 180000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await startSim(opts);
    } catch (e) {
      if (e.code !== 'EADDRINUSE' || Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}
