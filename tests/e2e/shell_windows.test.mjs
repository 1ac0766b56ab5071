// Editor windows of the real program under Xvfb: the first window on the
// start page, cascading, remembered geometry, and finestra.json at the end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startProgram, waitFor, ZANFO_BINARY } from './lib/harness.mjs';

const SHELL_PROBE = process.env.ZANFO_SHELL_PROBE || path.join(path.dirname(ZANFO_BINARY), 'tests/zanfo_shell_probe');
const SCREEN = '1920x1080x24';
const BUNDLE_ID = 'com.zanfo.pdf';

// Mapped top-level windows with their absolute position and size.
function windowsOnScreen(program) {
  const xenv = { ...process.env, DISPLAY: program.display, XAUTHORITY: program.xauthority };
  const out = [];
  for (const w of program.viewableWindows()) {
    let info;
    try {
      info = execFileSync('xwininfo', ['-id', w.id], { env: xenv, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      continue; // gone since the listing
    }
    out.push({
      name: w.name,
      x: Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]),
      y: Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]),
      width: w.width,
      height: w.height
    });
  }
  return out;
}

function finestra(dataHome) {
  const file = path.join(dataHome, BUNDLE_ID, 'finestra.json');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
}

async function terminate(program) {
  process.kill(program.pid, 'SIGTERM');
  return program.waitForExit();
}

// The probe's JSON events on standard output.
function probeEvents(program) {
  const events = [];
  const listeners = program.collectStdout();
  listeners.add((line) => {
    try {
      events.push(JSON.parse(line));
    } catch {}
  });
  let sent = 0;
  return {
    events,
    async ask(command, kind) {
      const from = events.length;
      sent += 1;
      program.stdin.write(command + '\n');
      return waitFor(() => events.slice(from).find((e) => e.event === kind), {
        what: `"${kind}" after "${command}" (#${sent}); stderr:\n${program.stderrLines.join('\n')}`
      });
    }
  };
}

test('zanfo-pdf opens one window titled "Zanfo PDF"; SIGTERM writes its bounds to finestra.json', async () => {
  const program = await startProgram({ screen: SCREEN });
  try {
    await waitFor(() => windowsOnScreen(program).some((w) => w.name === '"Zanfo PDF"'), {
      what: 'the first editor window'
    });
    await new Promise((r) => setTimeout(r, 500));
    const wins = windowsOnScreen(program);
    assert.equal(wins.length, 1, JSON.stringify(wins));
    assert.equal(wins[0].name, '"Zanfo PDF"');
    assert.deepEqual([wins[0].width, wins[0].height], [1400, 900]);
    const end = await terminate(program);
    assert.equal(end.code, 0, program.stderrLines.join('\n'));
    const saved = JSON.parse(finestra(program.dirs.data));
    assert.deepEqual(saved, {
      bounds: { x: wins[0].x, y: wins[0].y, width: wins[0].width, height: wins[0].height },
      maximized: false
    });
  } finally {
    await program.stop();
  }
});

test('the first window of a run takes the remembered geometry', async () => {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-e2e-data-'));
  try {
    fs.mkdirSync(path.join(data, BUNDLE_ID), { recursive: true });
    fs.writeFileSync(
      path.join(data, BUNDLE_ID, 'finestra.json'),
      JSON.stringify({ bounds: { x: 100, y: 150, width: 1000, height: 700 }, maximized: false }, null, 2)
    );
    const program = await startProgram({ screen: SCREEN, env: { XDG_DATA_HOME: data } });
    try {
      const wins = await waitFor(
        () => {
          const list = windowsOnScreen(program);
          // Position and size may reach the X server one after the other.
          return list.length === 1 && list[0].x === 100 && list[0].y === 150 && list[0].width === 1000 ? list : false;
        },
        { what: 'the window at the remembered place' }
      );
      assert.deepEqual([wins[0].width, wins[0].height], [1000, 700]);
    } finally {
      await program.stop();
    }
  } finally {
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('a second editor window cascades; quitting writes the last bounds', async () => {
  const program = await startProgram({ binary: SHELL_PROBE, screen: SCREEN });
  try {
    const probe = probeEvents(program);
    await waitFor(() => probe.events.find((e) => e.event === 'ready'), { what: 'set-up' });
    const first = (await probe.ask('windows', 'windows')).list;
    assert.equal(first.length, 1);
    assert.equal(first[0].title, 'Zanfo PDF');
    // The start page, or where the start-page choice sent it (the production
    // editor is not reachable from here).
    assert.ok(['zanfo://localhost/avvio', 'zanfo://localhost/non-raggiungibile'].includes(first[0].url), first[0].url);

    const opened = await probe.ask('open', 'opened');
    assert.equal(opened.ok, true, JSON.stringify(opened));
    const a = first[0];
    const expected = { x: a.x + 28, y: a.y + 28, width: a.width, height: a.height };
    const onScreen = await waitFor(
      () => {
        const list = windowsOnScreen(program);
        return list.length === 2 && list.some((w) => w.x === expected.x && w.y === expected.y) ? list : false;
      },
      { what: `a window at ${expected.x},${expected.y}` }
    );
    const second = onScreen.find((w) => w.x === expected.x && w.y === expected.y);
    assert.deepEqual([second.width, second.height], [expected.width, expected.height]);

    // The last focused window (else the highest-numbered) closes last and
    // its bounds are the ones written.
    const before = await probe.ask('windows', 'windows');
    const lastLabel = before.last_focused ?? before.list[before.list.length - 1].label;
    const last = before.list.find((w) => w.label === lastLabel);
    program.stdin.write('quit\n');
    const end = await program.waitForExit();
    assert.equal(end.code, 0, program.stderrLines.join('\n'));
    assert.deepEqual(JSON.parse(finestra(program.dirs.data)), {
      bounds: { x: last.x, y: last.y, width: last.width, height: last.height },
      maximized: false
    });
  } finally {
    await program.stop();
  }
});
