// The harness itself: screens of their own behind a cookie, a suite with
// only loopback, and a program that asks for a name past loopback failing
// its test with the harness's message.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { startProgram, startXvfb, waitForName, namesChecked, OUTSIDE_NAME } from './lib/harness.mjs';

const run = promisify(execFile);
const isolated = process.env.ZANFO_E2E_NETNS === '1';

test('screens started at once get displays of their own, open only with their cookie', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-e2e-x-'));
  const screens = await Promise.all(
    [1, 2, 3].map((i) => {
      fs.mkdirSync(path.join(dir, `${i}`));
      return startXvfb({ dir: path.join(dir, `${i}`) });
    })
  );
  try {
    assert.equal(new Set(screens.map((x) => x.display)).size, 3, screens.map((x) => x.display).join(' '));
    for (const x of screens) {
      assert.match(x.display, /^:\d+$/);
      assert.equal(fs.statSync(x.xauthority).mode & 0o777, 0o600);
      const { stdout } = await run('xdpyinfo', [], { env: { ...process.env, ...x.env } });
      assert.match(stdout, new RegExp(`name of display:\\s+${x.display}\\b`));
      await assert.rejects(run('xdpyinfo', [], { env: { ...process.env, DISPLAY: x.display, XAUTHORITY: '/dev/null' } }));
    }
  } finally {
    await Promise.all(screens.map((x) => x.stop()));
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the suite sees only the loopback interface', { skip: !isolated && 'not isolated' }, () => {
  assert.deepEqual(Object.keys(os.networkInterfaces()), ['lo']);
});

test('a program pointed at an update host past loopback fails with the harness message', { skip: !namesChecked() && 'names are not checked here' }, async () => {
  const host = 'updates.zanfo-e2e.example';
  const asked = waitForName((q) => q.name === host);
  const program = await startProgram({ env: { ZANFO_UPDATE_URL: `https://${host}/last_linux.txt` } });
  try {
    await asked;
  } finally {
    await assert.rejects(program.stop(), (e) => e.message.startsWith(OUTSIDE_NAME) && e.message.includes(host));
  }
});

test('with the harness defaults, the program checks for updates without asking for a name', async () => {
  const program = await startProgram();
  try {
    // The check fails on the unreachable loopback port.
    await program.waitForStderr(/^\[zanfo-desktop\] aggiornamento: /);
  } finally {
    await program.stop();
  }
});
