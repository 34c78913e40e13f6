// The manual page the build makes from the program's usage text: man renders
// it without a warning, and it lists every option and subcommand that -h
// lists, with the sections an operator looks for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { binPath, runBin } from './lib/harness.mjs';

const page = path.join(path.dirname(binPath), 'packaging/vorn-node-v2.8.gz');
const hasMan = spawnSync('sh', ['-c', 'command -v man']).status === 0;

test('vorn-node-v2(8) lists what -h lists', { skip: !hasMan && 'man is not installed (man-db)' }, async () => {
  assert.ok(existsSync(page), `${page} (built with the program)`);
  const r = spawnSync('man', ['--warnings', '-E', 'UTF-8', '-l', page],
    { encoding: 'utf8', env: { ...process.env, LC_ALL: 'C.UTF-8', MANWIDTH: '100', MAN_KEEP_FORMATTING: '', MANPAGER: 'cat', PAGER: 'cat' } });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '', 'man --warnings says nothing');
  const text = r.stdout;

  const usage = (await runBin(['-h'])).stderr;
  const options = [...usage.matchAll(/^ {2}(-[a-z-]+)(?: (\w+))?$/gm)].map((m) => m.slice(1).filter(Boolean).join(' '));
  assert.ok(options.length >= 14, usage);
  const listed = [...text.matchAll(/^ {7}(-[a-z-]+)(?: (\w+))?$/gm)].map((m) => m.slice(1).filter(Boolean).join(' '));
  assert.deepEqual(listed, options, 'the OPTIONS section, in the order of -h');

  const commands = [...usage.split('子命令:\n')[1].split('\n\n')[0].matchAll(/^ {2}([a-z-]+)/gm)].map((m) => m[1]);
  assert.ok(commands.includes('adduser') && commands.includes('backup'), commands.join(' '));
  const section = (name) => text.split(new RegExp(`^${name}$`, 'm'))[1]?.split(/^[A-Z][A-Z ]+$/m)[0] ?? '';
  const cmdText = section('COMMANDS');
  for (const c of commands) assert.match(cmdText, new RegExp(`^ {7}${c}\\b`, 'm'), c);

  for (const s of ['NAME', 'SYNOPSIS', 'DESCRIPTION', 'FILES', 'SIGNALS', 'EXIT STATUS']) assert.match(text, new RegExp(`^${s}$`, 'm'), s);
  assert.match(section('FILES'), /\/etc\/default\/vorn-node-v2/);
  assert.match(section('SIGNALS'), /SIGTERM/);
  for (const code of ['0', '1', '2']) assert.match(section('EXIT STATUS'), new RegExp(`^ {7}${code}\\s`, 'm'));
});
