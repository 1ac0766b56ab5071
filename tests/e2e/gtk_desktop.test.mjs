// zanfo-pdf itself on real windows: the desktop mode and the MCP mode under
// Xvfb with the editor address on the fixture editor, and both modes without
// a display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startFixtureServer, startProgram, freshEnvironment, waitFor, ZANFO_BINARY } from './lib/harness.mjs';

let server;
before(async () => {
  server = await startFixtureServer();
});
after(async () => {
  await server?.close();
});

const editorEnv = () => ({ ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin });
const isEditorLoad = (r) => r.kind === 'loaded' && r.href.startsWith(server.origin + '/editor');

function colours(png) {
  return Number(execFileSync('identify', ['-format', '%k', png], { encoding: 'utf8' }).trim());
}

test('desktop: the first editor window opens, then shows the fixture editor, whose calls are checked', async () => {
  server.reports.length = 0;
  server.setPageScript(`
    (async () => {
      const f = window.zanfoFixture;
      f.report('desktop-calls', {
        granted: await f.call('plugin:window|title'),
        refused: await f.call('retry_editor'),
        closeRefused: await f.call('plugin:window|close')
      });
    })();`);
  const program = await startProgram({ env: editorEnv(), screen: '1600x1000x24' });
  try {
    const win = await waitFor(() => program.viewableWindows().find((w) => w.name.includes('"Zanfo PDF"')), {
      what: 'the editor window on the screen'
    });
    assert.ok(win.width >= 640 && win.height >= 480, JSON.stringify(win));

    // From the start page to the editor: the start-page choice of the network
    // layer does that.
    const loaded = await server.waitForReport(isEditorLoad);
    assert.equal(loaded.data.hasIpc, true);
    assert.equal(loaded.data.hasApp, false, 'the development editor is no app-scheme page');
    assert.match(loaded.href, /\/editor\?shell=zanfo-desktop&v=110$/);
    assert.match(loaded.data.userAgent, /ZanfoVeverid\/1\.1\.56/);

    const calls = (await server.waitForReport((r) => r.kind === 'desktop-calls')).data;
    assert.deepEqual(calls.granted, { cmd: 'plugin:window|title', ok: true, value: 'Zanfo PDF' });
    assert.equal(calls.refused.error, 'Command retry_editor not allowed by ACL');
    assert.equal(calls.refused.errorType, 'string');
    assert.equal(calls.closeRefused.error, 'Command plugin:window|close not allowed by ACL');

    // The page paints a moment after its scripts ran.
    const png = path.join(program.dirs.base, 'desktop.png');
    await waitFor(() => {
      program.screenshot(png);
      return colours(png) > 16;
    }, { interval: 300, what: "the fixture editor painted in the window" });
    assert.ok(fs.statSync(png).size > 1000);
    if (process.env.ZANFO_E2E_KEEP_SCREENSHOT) fs.copyFileSync(png, process.env.ZANFO_E2E_KEEP_SCREENSHOT);
  } finally {
    await program.stop();
  }
});

test('desktop: the window can be pictured with scripts/screenshot', async () => {
  const program = await startProgram({ env: editorEnv(), screen: '1600x1000x24' });
  try {
    await waitFor(() => program.viewableWindows().some((w) => w.name.includes('"Zanfo PDF"')), {
      what: 'the editor window on the screen'
    });
    // Whatever page it shows, the webview draws into the window.
    const png = path.join(program.dirs.base, 'window.png');
    await waitFor(() => {
      program.screenshot(png);
      return colours(png) > 1;
    }, { interval: 300, what: 'the window drawn' });
    assert.equal(fs.readFileSync(png).subarray(1, 4).toString('latin1'), 'PNG');
    if (process.env.ZANFO_E2E_KEEP_SCREENSHOT_START) fs.copyFileSync(png, process.env.ZANFO_E2E_KEEP_SCREENSHOT_START);
  } finally {
    await program.stop();
  }
});

test('--mcp: the hidden editor window loads the fixture editor and maps nothing on the screen', async () => {
  server.reports.length = 0;
  server.setPageScript(`
    (async () => {
      const f = window.zanfoFixture;
      f.report('mcp-calls', {
        refused: await f.call('is_veverid_shell'),
        title: await f.call('plugin:window|title'),
        bridge: await f.call('mcp_progress', { call: 1, done: 'not a number' })
      });
    })();`);
  const program = await startProgram({ args: ['--mcp'], env: editorEnv() });
  try {
    const loaded = await server.waitForReport(isEditorLoad);
    assert.match(loaded.href, /\/editor\?shell=zanfo-mcp&v=110$/);
    assert.equal(loaded.data.hasIpc, true);
    assert.equal(loaded.data.visibility, 'hidden');
    const calls = (await server.waitForReport((r) => r.kind === 'mcp-calls')).data;
    assert.equal(calls.refused.error, 'Command is_veverid_shell not allowed by ACL');
    assert.equal(calls.title.error, 'Command plugin:window|title not allowed by ACL');
    // A bridge command is admitted and answered by the MCP handler.
    assert.doesNotMatch(String(calls.bridge.error ?? ''), /not allowed by ACL|not found/);

    assert.deepEqual(program.viewableWindows(), []);
    // The session ends with standard input; the process then exits with 0.
    program.stdin.end();
    assert.equal((await program.waitForExit()).code, 0);
  } finally {
    await program.stop();
  }
});

for (const mode of [[], ['--mcp']]) {
  test(`without a display ${mode.join(' ') || 'desktop'} mode says so and exits non-zero`, async () => {
    const fresh = freshEnvironment({ DISPLAY: undefined, WAYLAND_DISPLAY: undefined, ...editorEnv() });
    try {
      const child = spawn(ZANFO_BINARY, mode, { env: fresh.env, stdio: ['pipe', 'pipe', 'pipe'] });
      let stderr = '';
      child.stderr.on('data', (d) => (stderr += d));
      const code = await new Promise((resolve) => child.on('exit', (c) => resolve(c)));
      assert.notEqual(code, 0);
      assert.match(stderr, /no display/i);
    } finally {
      fresh.cleanup();
    }
  });
}
