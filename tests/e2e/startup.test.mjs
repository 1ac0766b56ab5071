// Whole-program start-up: the MCP mode ends at the end of its input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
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
