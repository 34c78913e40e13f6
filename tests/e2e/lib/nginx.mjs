// Debian's nginx in front of the node, configured from the example the
// package ships (packaging/nginx/vorn-node-v2.conf): only the listening
// address, the node's port and the TLS lines are changed for the test.
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { freePort, repoRoot, tempDir } from './harness.mjs';

export const examplePath = path.join(repoRoot, 'packaging/nginx/vorn-node-v2.conf');

// The example's server block made to listen on port and relay to nodePort;
// with tls ({cert, key} files) it keeps TLS, with that certificate.
export function serverBlock(port, nodePort, tls) {
  let conf = readFileSync(examplePath, 'utf8');
  const swap = (from, to) => {
    if (!conf.includes(from)) throw new Error(`the nginx example no longer has ${JSON.stringify(from)}`);
    conf = conf.replace(from, to);
  };
  swap('listen 443 ssl;', tls ? `listen 127.0.0.1:${port} ssl;` : `listen 127.0.0.1:${port};`);
  swap('http://127.0.0.1:15557/', `http://127.0.0.1:${nodePort}/`);
  if (tls) {
    conf = conf.replace(/^(\s*ssl_certificate) .*\n/m, `$1 ${tls.cert};\n`).replace(/^(\s*ssl_certificate_key) .*\n/m, `$1 ${tls.key};\n`);
  } else {
    conf = conf.replace(/^\s*ssl_certificate(_key)? .*\n/gm, '');
  }
  return conf;
}

function waitPort(port, proc, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      if (proc.exitCode !== null) return reject(new Error(`nginx exited with ${proc.exitCode}`));
      const c = net.connect(port, '127.0.0.1');
      c.once('connect', () => { c.destroy(); resolve(); });
      c.once('error', () => {
        c.destroy();
        if (Date.now() > end) return reject(new Error('nginx did not start listening'));
        setTimeout(attempt, 25);
      });
    };
    attempt();
  });
}

// Starts nginx in the foreground with its own prefix directory (tls: as
// for serverBlock).
export async function startNginx(nodePort, { tls } = {}) {
  const dir = tempDir('vorn-nginx-');
  const port = await freePort();
  for (const d of ['body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) mkdirSync(path.join(dir, d));
  const conf = `daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
${serverBlock(port, nodePort, tls)}
}
`;
  const confPath = path.join(dir, 'nginx.conf');
  writeFileSync(confPath, conf);
  const proc = spawn('nginx', ['-p', dir, '-e', path.join(dir, 'error.log'), '-c', confPath],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    await exited;
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    await waitPort(port, proc);
  } catch (e) {
    await stop();
    throw new Error(`${e.message}\n${err}`);
  }
  return { port, base: `${tls ? 'https' : 'http'}://127.0.0.1:${port}`, stop, errors: () => err };
}
