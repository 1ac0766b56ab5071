// The windows the Help and Window menus open, in real GTK windows under Xvfb:
// each menu item opens its window with its title, size and address, and the
// page paints inside that window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startFixtureServer, startProgram, waitFor } from './lib/harness.mjs';

const SUPPORT_KEY = 'testkey0123';

let server;
before(async () => {
  server = await startFixtureServer();
});
after(async () => {
  await server.close();
});

// Colours of the screenshot inside one window's rectangle.
function coloursIn(png, w) {
  const out = execFileSync('convert', [png, '-crop', `${w.width}x${w.height}+${w.x}+${w.y}`, '+repage', '-format', '%k', 'info:'], {
    encoding: 'utf8',
  });
  return Number(out.trim());
}

// `loaded`, when given, is what shows the window's page is the one its
// address names and that it runs with the window's rights.
const CASES = [
  {
    item: 'help.support.tecnica',
    title: 'Request support',
    width: 600,
    height: 720,
    // The page asks the support service for its request types.
    loaded: () => server.requests.find((r) => r.path === `/api/inject/${SUPPORT_KEY}/manifest`),
  },
  {
    item: 'help.support.commerciale',
    title: 'Request support',
    width: 600,
    height: 720,
    loaded: () => server.requests.find((r) => r.path === `/api/inject/${SUPPORT_KEY}/manifest`),
  },
  { item: 'window.mcpConsole', title: 'MCP Console', width: 980, height: 680 },
  {
    item: 'help.tutorials',
    title: 'Video tutorials',
    width: 1100,
    height: 570,
    loaded: () => server.requests.find((r) => r.target === '/tutorials?lang=en'),
  },
];

for (const c of CASES) {
  test(`${c.item} opens its window "${c.title}", whose page paints`, async () => {
    server.setPageScript('');
    server.requests.length = 0;
    const program = await startProgram({
      env: {
        ZANFO_EDITOR: 'dev',
        ZANFO_EDITOR_DEV_ORIGIN: server.origin,
        ZANFO_LANG: 'en',
        ZANFO_TEST_MENU: c.item,
        ZANFO_SUPPORT_URL: server.origin,
        ZANFO_SUPPORT_KEY: SUPPORT_KEY,
      },
      screen: '1600x1000x24',
    });
    const stderr = () => `\nstderr:\n${program.stderrLines.join('\n')}`;
    try {
      const win = await waitFor(
        () => program.viewableWindows().find((w) => w.name.includes(`"${c.title}"`)),
        { what: `the window "${c.title}" on the screen` },
      ).catch((e) => {
        throw new Error(e.message + stderr());
      });
      assert.ok(Math.abs(win.width - c.width) <= 20 && Math.abs(win.height - c.height) <= 60, JSON.stringify(win));
      if (c.loaded) await waitFor(c.loaded, { what: `the page of ${c.item} loaded` }).catch((e) => {
        throw new Error(e.message + stderr());
      });
      const png = path.join(program.dirs.base, 'window.png');
      let seen = 0;
      await waitFor(() => {
        program.screenshot(png);
        seen = coloursIn(png, win);
        return seen > 16;
      }, { interval: 300, what: `the page of ${c.item} painted in its window` }).catch((e) => {
        throw new Error(`${e.message} (${seen} colours)${stderr()}`);
      });
      const keep = process.env.ZANFO_E2E_KEEP_SCREENSHOT_DIR;
      if (keep) fs.copyFileSync(png, path.join(keep, `${c.item}.png`));
      assert.ok(!program.stderrLines.some((l) => l.includes(`voce di menu ${c.item.replace(/\.(tecnica|commerciale)$/, '')}`)), stderr());
    } finally {
      await program.stop();
    }
  });
}
