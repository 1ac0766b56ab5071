// Whole-program start-up and end: the MCP mode ends at the end of its input;
// the desktop program on the headless backend ends on a signal, and a later
// launch tells when the running program does not take it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { freshEnvironment, HANG, ZANFO_BINARY } from './lib/harness.mjs';

function runToEnd(args, env, input) {
  return new Promise((resolve) => {
    const child = spawn(ZANFO_BINARY, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '', stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), HANG);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
    child.stdin.end(input ?? '');
  });
}

test('--mcp with empty input ends with code 0', async () => {
  const fresh = freshEnvironment({ ZANFO_BACKEND: 'headless' });
  try {
    const r = await runToEnd(['--mcp', '--root', fresh.dirs.home, '\xff'], fresh.env);
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.code, 0, r.stderr);
  } finally {
    fresh.cleanup();
  }
});

// The desktop program on the headless backend, started as a user would: its
// standard error collected, its end awaited.
function startHeadless(fresh, args = []) {
  const child = spawn(ZANFO_BINARY, args, { env: fresh.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, stderr })));
  const timer = setTimeout(() => child.kill('SIGKILL'), HANG);
  ended.finally(() => clearTimeout(timer));
  return { child, ended, stderr: () => stderr };
}

// The running program's socket, there once it serves later launches.
async function listening(fresh) {
  const socket = path.join(fresh.dirs.runtime, 'com.zanfo.pdf.sock');
  const deadline = Date.now() + HANG;
  while (!fs.existsSync(socket)) {
    if (Date.now() > deadline) throw new Error('the program never listened');
    await new Promise((r) => setTimeout(r, 50));
  }
}

for (const signal of ['SIGTERM', 'SIGINT'])
  test(`the headless desktop program ends on ${signal} as the GTK one does`, async () => {
    const fresh = freshEnvironment({ ZANFO_BACKEND: 'headless', ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: 'http://127.0.0.1:4' });
    try {
      const program = startHeadless(fresh);
      await listening(fresh);
      program.child.kill(signal);
      const r = await program.ended;
      assert.equal(r.signal, null, r.stderr);
      assert.equal(r.code, 0, r.stderr);
    } finally {
      fresh.cleanup();
    }
  });

test('a later launch while the running program is stopped says so and fails', async () => {
  const fresh = freshEnvironment({ ZANFO_BACKEND: 'headless', ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: 'http://127.0.0.1:4' });
  const first = startHeadless(fresh);
  try {
    await listening(fresh);
    first.child.kill('SIGSTOP');
    const later = await runToEnd([], fresh.env);
    assert.equal(later.signal, null, later.stderr);
    assert.notEqual(later.code, 0);
    assert.match(later.stderr, /^Zanfo PDF is already running but does not answer; .+/m);
    // Going on, it answers launches again.
    first.child.kill('SIGCONT');
    const answered = await runToEnd([], fresh.env);
    assert.equal(answered.code, 0, answered.stderr);
    assert.equal(answered.stderr, '');
  } finally {
    first.child.kill('SIGCONT');
    first.child.kill('SIGTERM');
    await first.ended;
    fresh.cleanup();
  }
});
