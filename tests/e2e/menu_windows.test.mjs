// The native menu and the windows it opens, in real GTK windows under Xvfb:
// the editor window's menu bar, File ▸ Open with a scripted dialog answer,
// and the Preferences window on the screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFixtureServer, startProgram, waitFor } from './lib/harness.mjs';

let server;
before(async () => {
  server = await startFixtureServer();
});
after(async () => {
  await server.close();
});

const editorEnv = () => ({ ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin, ZANFO_LANG: 'en' });

function colours(png) {
  return Number(execFileSync('identify', ['-format', '%k', png], { encoding: 'utf8' }).trim());
}

function stderrOf(program) {
  return `\nstderr:\n${program.stderrLines.join('\n')}`;
}

test('the editor window has its menu bar, and File ▸ Open File… opens the chosen document', async () => {
  server.reports.length = 0;
  const files = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-e2e-menu-'));
  const chosen = path.join(files, 'chosen.pdf');
  fs.writeFileSync(chosen, '%PDF-1.4\n%%EOF\n');
  // The page reports a signed-in user, as the editor does: opening needs one.
  server.setPageScript(`
    // A document delivered before this code ran is already recorded.
    if (window.__ZANFO_VEVERID_CURRENT_PATH__)
      window.zanfoFixture.report('opened', { path: window.__ZANFO_VEVERID_CURRENT_PATH__ });
    window.addEventListener('zanfo-desktop-open-file', (e) => {
      window.zanfoFixture.report('opened', { path: e.detail.path });
    });
    window.zanfoFixture.call('set_signed_in', { signedIn: true });`);
  const program = await startProgram({
    env: { ...editorEnv(), ZANFO_TEST_MENU: 'file.openLocal', ZANFO_TEST_DIALOG_ANSWERS: JSON.stringify([{ paths: [chosen] }]) },
  });
  try {
    const line = await program.waitForStderr(/^\[platform\] menu bar editor-\d+: /);
    const titles = JSON.parse(line.slice(line.indexOf(': ') + 2));
    assert.deepEqual(titles, ['Zanfo PDF', 'File', 'Edit', 'View', 'Window', 'Help']);

    let report;
    try {
      report = await server.waitForReport((r) => r.kind === 'opened');
    } catch (e) {
      throw new Error(e.message + stderrOf(program));
    }
    assert.equal(report.data.path, chosen);
    const dialog = program.stderrLines.find((l) => l.startsWith('[platform] dialog: '));
    assert.ok(dialog, stderrOf(program));
    const shown = JSON.parse(dialog.slice('[platform] dialog: '.length));
    assert.equal(shown.title, 'Apri un documento PDF');
    assert.match(shown.parent, /^editor-\d+$/);

    const png = path.join(program.dirs.base, 'menu.png');
    await waitFor(() => {
      program.screenshot(png);
      return colours(png) > 16;
    }, { interval: 300, what: 'the editor window painted with its menu bar' });
    if (process.env.ZANFO_E2E_KEEP_SCREENSHOT_MENU) fs.copyFileSync(png, process.env.ZANFO_E2E_KEEP_SCREENSHOT_MENU);
  } finally {
    await program.stop();
    fs.rmSync(files, { recursive: true, force: true });
  }
});

test('Settings… opens the Preferences window, which paints its page', async () => {
  server.setPageScript('');
  const program = await startProgram({ env: { ...editorEnv(), ZANFO_TEST_MENU: 'edit.preferences' }, screen: '1600x1000x24' });
  try {
    const prefs = await waitFor(
      () => program.viewableWindows().find((w) => w.name.includes('"Preferences"')),
      { what: 'the Preferences window on the screen' },
    ).catch((e) => {
      throw new Error(e.message + stderrOf(program));
    });
    assert.ok(prefs.width >= 480 && prefs.width <= 520, JSON.stringify(prefs));
    const png = path.join(program.dirs.base, 'preferences.png');
    await waitFor(() => {
      program.screenshot(png);
      return colours(png) > 16;
    }, { interval: 300, what: 'the Preferences page painted' });
    if (process.env.ZANFO_E2E_KEEP_SCREENSHOT_PREFERENCES)
      fs.copyFileSync(png, process.env.ZANFO_E2E_KEEP_SCREENSHOT_PREFERENCES);
    assert.ok(!program.stderrLines.some((l) => /voce di menu edit\.preferences/.test(l)), stderrOf(program));
  } finally {
    await program.stop();
  }
});

test('shortcuts: Ctrl+Shift+Z reaches edit.redo and Alt+Left view.back', async () => {
  server.reports.length = 0;
  server.setPageScript(`
    const f = window.zanfoFixture;
    window.addEventListener('zanfo-desktop-command', (e) => f.report('command', e.detail));
    if (window.__zanfoNav) window.__zanfoNav.back = () => f.report('nav', 'back');
    (async () => {
      await f.call('set_signed_in', { signedIn: true });
      await f.call('update_menu', { hasDoc: true, isDirty: false, canUndo: true, canRedo: true });
      f.report('ready', !!window.__zanfoNav);
    })();`);
  const program = await startProgram({ env: editorEnv() });
  try {
    const ready = await server.waitForReport((r) => r.kind === 'ready', { timeout: 45000 });
    assert.equal(ready.data, true, 'the navigation hook is there');
    const xenv = { ...process.env, DISPLAY: program.display, XAUTHORITY: program.xauthority };
    const id = execFileSync('xdotool', ['search', '--onlyvisible', '--name', 'Zanfo PDF'], { env: xenv, encoding: 'utf8' })
      .trim()
      .split('\n')[0];
    // Pressed again until the page answers: a window still settling misses a key.
    const press = async (keys, pred, what) =>
      waitFor(
        () => {
          const found = server.reports.find(pred);
          if (!found) execFileSync('xdotool', ['windowfocus', id, 'key', keys], { env: xenv, stdio: 'ignore' });
          return found;
        },
        { timeout: 20000, interval: 1000, what: `${what}${stderrOf(program)}` }
      );
    await press('ctrl+shift+z', (r) => r.kind === 'command' && r.data === 'edit.redo', 'edit.redo from Ctrl+Shift+Z');
    await press('alt+Left', (r) => r.kind === 'nav' && r.data === 'back', 'view.back from Alt+Left');
    // Super is the desktop's: no item answers it.
    const before = server.reports.length;
    execFileSync('xdotool', ['windowfocus', id, 'key', 'super+bracketleft', 'shift+super+z'], { env: xenv, stdio: 'ignore' });
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(server.reports.slice(before).filter((r) => r.kind === 'command' || r.kind === 'nav'), []);
  } finally {
    await program.stop();
  }
});
