// Whole-program start-up: the MCP mode ends at the end of its input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const binary = process.env.ZANFO_BINARY;

function freshEnv(home) {
  return {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: home,
    ZANFO_BACKEND: 'headless',
  };
}

function runToEnd(args, env, input) {
  return new Promise((resolve) => {
    const child = spawn(binary, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '', stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
    child.stdin.end(input ?? '');
  });
}

test('--mcp with empty input ends with code 0', async () => {
  const home = mkdtempSync(join(tmpdir(), 'zanfo-e2e-'));
  try {
    const r = await runToEnd(['--mcp', '--root', home, '\xff'], freshEnv(home));
    assert.equal(r.signal, null, r.stderr);
    assert.equal(r.code, 0, r.stderr);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
