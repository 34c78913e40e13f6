// Mozilla's HTTP Observatory (the npm scanner) over the README's
// deployment: the nginx example with TLS and a certificate authority made
// for the run, the node under /vorn/, nothing on plain HTTP. Scans each page
// a visitor opens and prints its grade; exits 1 unless every one is A+.
//
//   node bench/observatory.mjs            (VORN_BIN: the binary; default build/)
//
// The scanner's HSTS preload list comes from the network at its install,
// which --ignore-scripts skips. Fetch it once with
//   (cd node_modules/@mdn/mdn-http-observatory && npm run updateHsts)
// or run with OBSERVATORY_EMPTY_PRELOAD=1 to scan against an empty list (a
// localhost scan is on no preload list, so the grade is the same).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startNode, startSim, runBin, tempDir, freePort, repoRoot } from '../tests/e2e/lib/harness.mjs';
import { startNginx } from '../tests/e2e/lib/nginx.mjs';

const PAGES = ['/vorn', '/vorn/', '/vorn/login', '/vorn/single_login', '/vorn/lookuser', '/vorn/batch_login'];

const preload = path.join(repoRoot, 'node_modules/@mdn/mdn-http-observatory/conf/hsts-preload.json');
if (!existsSync(preload)) {
  if (process.env.OBSERVATORY_EMPTY_PRELOAD !== '1') {
    console.error(`observatory: ${preload} is missing: the scanner fetches it from the network at install.\n` +
      'Fetch it (see the top of this file) or run with OBSERVATORY_EMPTY_PRELOAD=1.');
    process.exit(2);
  }
  writeFileSync(preload, '{}\n');
}

function makeCertificates(d) {
  const ssl = (...a) => execFileSync('openssl', a, { stdio: 'ignore' });
  const f = (n) => path.join(d, n);
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=vorn observatory CA',
    '-keyout', f('ca.key'), '-out', f('ca.pem'));
  ssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-keyout', f('node.key'), '-out', f('node.csr'));
  writeFileSync(f('node.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  ssl('x509', '-req', '-in', f('node.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial', '-days', '2',
    '-extfile', f('node.ext'), '-out', f('node.pem'));
  return { ca: f('ca.pem'), cert: f('node.pem'), key: f('node.key') };
}

// The scanner trusts an extra authority only when told at process start.
function scan(ca, httpsPort, httpPort, page) {
  return new Promise((resolve, reject) => {
    const p = spawn(process.execPath,
      [path.join(repoRoot, 'bench/observatory_scan.mjs'), 'localhost', String(httpsPort), String(httpPort), page],
      { env: { ...process.env, NODE_EXTRA_CA_CERTS: ca } });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    p.on('close', (code) => (code === 0 ? resolve(JSON.parse(out.trim().split('\n').at(-1))) : reject(new Error(err || out))));
  });
}

const dir = tempDir('vorn-observatory-');
const sim = await startSim();
const node = await startNode({ centerBase: sim.centerUrl, args: ['-cookie-path', '/vorn'] });
let nginx;
let ok = true;
try {
  const added = await runBin(['adduser', 'alice', 'Passw0rd', '-db', node.dbPath]);
  if (added.code !== 0) throw new Error(added.stderr);
  const tls = makeCertificates(dir);
  nginx = await startNginx(node.port, { tls });
  const noHTTP = await freePort();
  for (const page of PAGES) {
    const r = await scan(tls.ca, nginx.port, noHTTP, page);
    ok = ok && r.grade === 'A+';
    console.log(`${page.padEnd(20)} ${r.grade.padEnd(3)} ${String(r.score).padStart(3)}  status ${r.status}` +
      (r.failed.length ? `  failed: ${r.failed.join('; ')}` : ''));
  }
} finally {
  await nginx?.stop();
  await node.stop();
  await sim.close();
  rmSync(dir, { recursive: true, force: true });
}
process.exit(ok ? 0 : 1);
