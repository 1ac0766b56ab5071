// The local pages in real windows: with the editor unreachable the first
// window shows the unreachable page, which paints.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startFixtureServer, startProgram, waitFor, webProcesses } from './lib/harness.mjs';

function colours(png) {
  return Number(execFileSync('identify', ['-format', '%k', png], { encoding: 'utf8' }).trim());
}

// A loopback port that nothing listens on.
async function closedPort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

test('editor unreachable: the window shows the unreachable page, and it is not blank', async () => {
  const port = await closedPort();
  const program = await startProgram({
    env: { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: `http://127.0.0.1:${port}`, ZANFO_LANG: 'fr' },
    screen: '1600x1000x24',
  });
  try {
    await waitFor(() => program.viewableWindows().some((w) => w.name.includes('"Zanfo PDF"')), {
      what: 'the editor window on the screen',
    });
    // The probe takes at most 2 s, then the page paints: grey, white card,
    // blue button, text.
    const png = path.join(program.dirs.base, 'unreachable.png');
    await waitFor(() => {
      program.screenshot(png);
      return colours(png) > 16;
    }, { interval: 300, what: 'the unreachable page painted in the window' });
    if (process.env.ZANFO_E2E_KEEP_SCREENSHOT_UNREACHABLE) fs.copyFileSync(png, process.env.ZANFO_E2E_KEEP_SCREENSHOT_UNREACHABLE);
    assert.ok(!program.stderrLines.some((l) => /not found/.test(l)), program.stderrLines.join('\n'));
  } finally {
    await program.stop();
  }
});

test('--about: the About window alone, in the language, painted', async () => {
  const port = await closedPort();
  const program = await startProgram({
    args: ['--about'],
    env: { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: `http://127.0.0.1:${port}`, ZANFO_LANG: 'de' },
    screen: '1600x1000x24',
  });
  try {
    await waitFor(() => program.viewableWindows().some((w) => w.name.includes('"Über Zanfo PDF"')), {
      what: 'the About window on the screen',
    });
    const png = path.join(program.dirs.base, 'about.png');
    // The header's gradient, the white cards and the text: far more than a
    // blank window's colours.
    await waitFor(() => {
      program.screenshot(png);
      return colours(png) > 64;
    }, { interval: 300, what: 'the About page painted in its window' });
    if (process.env.ZANFO_E2E_KEEP_SCREENSHOT_ABOUT) fs.copyFileSync(png, process.env.ZANFO_E2E_KEEP_SCREENSHOT_ABOUT);
    assert.ok(!program.viewableWindows().some((w) => w.name.includes('"Zanfo PDF"')), 'no editor window');
  } finally {
    await program.stop();
  }
});

// 560 x 720 does not fit a short screen: the window takes the screen's
// height less 40, so its footer (Close, the terms) stays on the screen.
for (const [screenHeight, height] of [[600, 560], [700, 660]])
  test(`--about on a ${screenHeight}-pixel screen: the About window is 560 x ${height} and on the screen`, async () => {
    const port = await closedPort();
    const program = await startProgram({
      args: ['--about'],
      env: { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: `http://127.0.0.1:${port}`, ZANFO_LANG: 'en' },
      screen: `1280x${screenHeight}x24`,
    });
    try {
      const about = () => program.viewableWindows().find((w) => w.name.includes('"About Zanfo PDF"'));
      const w = await waitFor(() => {
        const found = about();
        return found && found.height === height ? found : false;
      }, { what: `the About window ${height} high; it is ${JSON.stringify(program.viewableWindows())}` });
      assert.equal(w.width, 560);
      assert.ok(w.y >= 0 && w.y + w.height <= screenHeight, JSON.stringify(w));
      // It stays so once the page has laid itself out.
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal(about().height, height);
    } finally {
      await program.stop();
    }
  });

test('an editor page whose web process keeps ending is loaded three times more, then the unreachable page stays', async () => {
  const server = await startFixtureServer();
  server.setPageScript('');
  const program = await startProgram({
    env: { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin, ZANFO_LANG: 'en' },
  });
  const loads = () => server.reports.filter((r) => r.kind === 'loaded' && r.href.startsWith(server.url('/editor'))).length;
  try {
    // The first load and three reloads, each ended by killing its process.
    const kills = [];
    for (let i = 1; i <= 4; i++) {
      await waitFor(() => loads() >= i, { what: `editor load ${i}` });
      await waitFor(() => webProcesses(program.pid).length > 0, { what: 'a web process' });
      kills.push(Date.now());
      for (const pid of webProcesses(program.pid)) process.kill(pid, 'SIGKILL');
    }
    // The reloads count within a minute of the program's clock, which sees
    // each end a little after the kill: on a machine so busy that the four
    // ends spread over the minute, the fourth may rightly be reloaded too.
    const span = kills[3] - kills[0];
    const LATE = 10000;
    if (span >= 60000 + LATE) {
      await waitFor(() => loads() >= 5, { what: 'the reload after a minute' });
      return;
    }
    const png = path.join(program.dirs.base, 'ended.png');
    await waitFor(() => {
      program.screenshot(png);
      return colours(png) > 16;
    }, { interval: 300, what: 'the unreachable page painted' });
    if (span >= 60000 - LATE) return;
    await new Promise((r) => setTimeout(r, 3000));
    assert.equal(loads(), 4, 'no fifth load');
    assert.ok(program.viewableWindows().some((w) => w.name.includes('"Zanfo PDF"')));
    if (process.env.ZANFO_E2E_KEEP_SCREENSHOT_ENDED) fs.copyFileSync(png, process.env.ZANFO_E2E_KEEP_SCREENSHOT_ENDED);
  } finally {
    await program.stop();
    await server.close();
  }
});
