// The GTK backend is a module loaded at run time (libzanfo-gtk.so beside the
// executable): zanfo-pdf maps no toolkit library of its own, a missing module
// is a clear start-up error, and the MCP session does not wait for it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { freshEnvironment, startProgram, HANG, ZANFO_BINARY } from './lib/harness.mjs';

const TOOLKIT = /gtk|gdk|webkit|javascriptcore|soup|glib|gobject|gio-|appindicator/;

function run(binary, args, env, { input = [], endInput = true } = {}) {
  return new Promise((resolve) => {
    const child = spawn(binary, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.stdin.on('error', () => {});
    const timer = setTimeout(() => child.kill('SIGKILL'), HANG);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
    for (const m of input) child.stdin.write(JSON.stringify(m) + '\n');
    if (endInput) child.stdin.end();
  });
}

// The executable alone in a folder of its own, without the module beside it.
function lonelyCopy(dir) {
  const file = path.join(dir, 'zanfo-pdf');
  fs.copyFileSync(ZANFO_BINARY, file);
  fs.chmodSync(file, 0o755);
  return file;
}

const initialize = {
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'module-test', version: '1' } }
};

test('zanfo-pdf needs no toolkit library; the module beside it does', () => {
  const needed = (file) =>
    [...execFileSync('readelf', ['-d', file], { encoding: 'utf8' }).matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)]
      .map((m) => m[1]);
  const own = needed(ZANFO_BINARY);
  assert.ok(own.includes('libc.so.6'), own.join(' '));
  assert.deepEqual(own.filter((n) => TOOLKIT.test(n)), []);
  const module = path.join(path.dirname(ZANFO_BINARY), 'libzanfo-gtk.so');
  assert.ok(needed(module).some((n) => n.startsWith('libwebkit2gtk-4.1')));
});

for (const [mode, args] of [['desktop', []], ['MCP', ['--mcp']]]) {
  test(`${mode} mode without its GTK module says so and exits 1`, async () => {
    const fresh = freshEnvironment({ DISPLAY: undefined, WAYLAND_DISPLAY: undefined });
    try {
      const binary = lonelyCopy(fresh.dirs.base);
      // The MCP input stays open: the failure, not the end of input, ends it.
      const r = await run(binary, args, fresh.env, { endInput: false });
      assert.equal(r.signal, null, r.stderr);
      assert.equal(r.code, 1, r.stderr);
      const what = mode === 'MCP' ? 'Zanfo MCP' : 'Zanfo Veverid';
      const file = path.join(fresh.dirs.base, 'libzanfo-gtk.so');
      assert.ok(r.stderr.includes(`error while building ${what}: the GTK backend ${file} is missing`), r.stderr);
    } finally {
      fresh.cleanup();
    }
  });
}

test('the headless backend runs without the module', async () => {
  const fresh = freshEnvironment({ ZANFO_BACKEND: 'headless', DISPLAY: undefined });
  try {
    const binary = lonelyCopy(fresh.dirs.base);
    const r = await run(binary, ['--mcp'], fresh.env, { input: [initialize] });
    assert.equal(r.code, 0, r.stderr);
    const first = JSON.parse(r.stdout.split('\n')[0]);
    assert.equal(first.id, 1);
    assert.equal(first.result.protocolVersion, '2025-06-18');
  } finally {
    fresh.cleanup();
  }
});

test('MCP mode on a display: input that ends at once, while the toolkit loads, ends with code 0', async () => {
  const program = await startProgram({ args: ['--mcp'] });
  try {
    program.stdin.end();
    const exit = await program.waitForExit();
    assert.deepEqual(exit, { code: 0, signal: null }, program.stderrLines.join('\n'));
    assert.ok(program.stderrLines.some((l) => /^Zanfo MCP: avvio non riuscito: /.test(l)), program.stderrLines.join('\n'));
  } finally {
    await program.stop();
  }
});
