// Later launches, the end of the program and native dialogs under Xvfb.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFixtureServer, startProgram, waitFor, HANG, ZANFO_BINARY } from './lib/harness.mjs';

const SHELL_PROBE = process.env.ZANFO_SHELL_PROBE || path.join(path.dirname(ZANFO_BINARY), 'tests/zanfo_shell_probe');
const BUNDLE_ID = 'com.zanfo.pdf';

let server;
before(async () => {
  server = await startFixtureServer();
});
after(async () => {
  await server?.close();
});

const editorEnv = () => ({ ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin });

// The probe's JSON events on standard output.
function probeEvents(program) {
  const events = [];
  program.collectStdout().add((line) => {
    try {
      events.push(JSON.parse(line));
    } catch {}
  });
  return {
    events,
    async ask(command, kind) {
      const from = events.length;
      program.stdin.write(command + '\n');
      return waitFor(() => events.slice(from).find((e) => e.event === kind), {
        what: `"${kind}" after "${command}"; stderr:\n${program.stderrLines.join('\n')}`
      });
    }
  };
}

// zanfo-pdf started as a user would start it again: same HOME and runtime
// folder as the running program, another working folder.
function launchAgain(program, args, cwd) {
  const d = program.dirs;
  const env = {
    PATH: process.env.PATH,
    HOME: program.home,
    XDG_CONFIG_HOME: d.config,
    XDG_DATA_HOME: d.data,
    XDG_CACHE_HOME: d.cache,
    XDG_RUNTIME_DIR: d.runtime,
    TMPDIR: d.tmp,
    DISPLAY: program.display,
    XAUTHORITY: program.xauthority
  };
  return new Promise((resolve, reject) => {
    const child = spawn(ZANFO_BINARY, args, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (b) => (stderr += b));
    const timer = setTimeout(() => child.kill('SIGKILL'), HANG);
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stderr });
    });
  });
}

test('a second zanfo-pdf from another folder hands its document to the running program and ends', async () => {
  const program = await startProgram({ binary: SHELL_PROBE, env: editorEnv() });
  try {
    const probe = probeEvents(program);
    await waitFor(() => probe.events.find((e) => e.event === 'ready'), { what: 'set-up' });
    assert.equal((await probe.ask('windows', 'windows')).list.length, 1);

    const elsewhere = path.join(program.dirs.base, 'elsewhere');
    fs.mkdirSync(elsewhere);
    fs.writeFileSync(path.join(elsewhere, 'doc.pdf'), '%PDF-1.4\n%%EOF\n');
    const started = Date.now();
    const second = await launchAgain(program, ['doc.pdf'], elsewhere);
    assert.equal(second.code, 0, second.stderr);
    // It handed over and ended rather than running on.
    assert.ok(Date.now() - started < 60000);

    const list = await waitFor(
      async () => {
        const l = (await probe.ask('windows', 'windows')).list;
        return l.length === 2 ? l : false;
      },
      { what: 'the second window' }
    );
    assert.equal(list[0].document, null);
    assert.equal(list[1].document, path.join(elsewhere, 'doc.pdf'));

    // A link goes to the running program too and opens nothing new.
    const link = await launchAgain(program, ['zanfo-pdf://editor'], elsewhere);
    assert.equal(link.code, 0, link.stderr);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await probe.ask('windows', 'windows')).list.length, 2);

    // Garbage on the socket is ignored with a line, and the program goes on.
    const socket = path.join(program.dirs.runtime, `${BUNDLE_ID}.sock`);
    const { createConnection } = await import('node:net');
    await new Promise((resolve) => {
      const c = createConnection(socket, () => c.end('{not a launch}\n'));
      c.on('close', resolve);
      c.on('error', resolve);
    });
    await program.waitForStderr(/istanza unica: messaggio non valido ignorato/);
    assert.equal((await probe.ask('windows', 'windows')).list.length, 2);
  } finally {
    await program.stop();
  }
});

// What "Open with" on several files of a file manager starts: every PDF
// opens in a window of its own, a relative path counted from the folder the
// program starts in, and a later launch with two files opens two more.
test('every PDF of a first and of a later launch opens in its own window, relative paths from their folder', async () => {
  const start = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-e2e-start-'));
  fs.mkdirSync(path.join(start, 'sub'));
  for (const name of ['a.pdf', 'sub/rel.pdf', 'notes.txt']) fs.writeFileSync(path.join(start, name), '%PDF-1.4\n%%EOF\n');
  const program = await startProgram({ binary: SHELL_PROBE, env: editorEnv(), args: ['a.pdf', 'notes.txt', 'sub/rel.pdf'], cwd: start });
  try {
    const probe = probeEvents(program);
    await waitFor(() => probe.events.find((e) => e.event === 'ready'), { what: 'set-up' });
    const docs = async () => (await probe.ask('windows', 'windows')).list.map((w) => w.document);
    assert.deepEqual(await docs(), [path.join(start, 'a.pdf'), path.join(start, 'sub/rel.pdf')]);
    const recents = JSON.parse(fs.readFileSync(path.join(program.dirs.data, BUNDLE_ID, 'recenti.json'), 'utf8'));
    assert.deepEqual(
      recents.map((r) => r.id),
      [path.join(start, 'sub/rel.pdf'), path.join(start, 'a.pdf')]
    );

    const elsewhere = path.join(program.dirs.base, 'elsewhere');
    fs.mkdirSync(elsewhere);
    for (const name of ['c.pdf', 'd.pdf']) fs.writeFileSync(path.join(elsewhere, name), '%PDF-1.4\n%%EOF\n');
    const second = await launchAgain(program, ['c.pdf', 'd.pdf'], elsewhere);
    assert.equal(second.code, 0, second.stderr);
    await waitFor(async () => (await docs()).length === 4, { what: 'the two windows of the later launch' });
    assert.deepEqual((await docs()).slice(2), [path.join(elsewhere, 'c.pdf'), path.join(elsewhere, 'd.pdf')]);
  } finally {
    await program.stop();
    fs.rmSync(start, { recursive: true, force: true });
  }
});

test('SIGTERM writes finestra.json, removes the preview folder and the socket', async () => {
  const program = await startProgram({ env: editorEnv() });
  try {
    await waitFor(() => program.viewableWindows().some((w) => w.name === '"Zanfo PDF"'), {
      what: 'the editor window'
    });
    // In the private folder, never straight in the shared temporary folder.
    const own = path.join(program.dirs.runtime, 'zanfo-pdf');
    if (!fs.existsSync(own)) fs.mkdirSync(own, { mode: 0o700 });
    const previews = path.join(own, `zanfo-desktop-${program.pid}`);
    fs.mkdirSync(path.join(previews, 'x'), { recursive: true });
    fs.writeFileSync(path.join(previews, 'x', 'preview.png'), 'png');
    const socket = path.join(program.dirs.runtime, `${BUNDLE_ID}.sock`);
    assert.ok(fs.statSync(socket).isSocket());

    process.kill(program.pid, 'SIGTERM');
    const end = await program.waitForExit();
    assert.equal(end.code, 0, program.stderrLines.join('\n'));
    const saved = JSON.parse(fs.readFileSync(path.join(program.dirs.data, BUNDLE_ID, 'finestra.json'), 'utf8'));
    assert.equal(saved.maximized, false);
    assert.ok(saved.bounds.width >= 640, JSON.stringify(saved));
    assert.equal(fs.existsSync(previews), false);
    assert.equal(fs.existsSync(socket), false);
  } finally {
    await program.stop();
  }
});

// How soon they end is bench/signal_exit_bench.mjs's figure.
test('SIGTERM and SIGINT end the program with its exit sequence: in the background, and with unsaved changes', async () => {
  // In the tray only (no window): an exit request alone would be refused.
  // The update check, 4 s after the set-up, tells that the loop runs.
  const updates = { ZANFO_UPDATE_TEST: '1', ZANFO_UPDATE_URL: 'http://127.0.0.1:9/last_linux.txt' };
  const background = await startProgram({ args: ['--background'], env: { ...editorEnv(), ...updates } });
  try {
    const socket = path.join(background.dirs.runtime, `${BUNDLE_ID}.sock`);
    await background.waitForStderr(/^\[zanfo-desktop\] aggiornamento: /);
    assert.ok(fs.existsSync(socket));
    process.kill(background.pid, 'SIGTERM');
    const end = await background.waitForExit();
    assert.equal(end.code, 0, background.stderrLines.join('\n'));
    assert.equal(fs.existsSync(socket), false);
  } finally {
    await background.stop();
  }

  // A window whose page reports unsaved changes: the quit of the user would
  // ask the page; a signal ends the program, the geometry written.
  server.setPageScript(`
    window.zanfoFixture.call('update_menu', { hasDoc: true, isDirty: true, canUndo: true, canRedo: false })
      .then((r) => window.zanfoFixture.report('dirty', r));`);
  const dirty = await startProgram({ env: editorEnv() });
  try {
    const reported = await server.waitForReport((r) => r.kind === 'dirty');
    assert.equal(reported.data.ok, true, JSON.stringify(reported));
    process.kill(dirty.pid, 'SIGINT');
    const end = await dirty.waitForExit();
    assert.equal(end.code, 0, dirty.stderrLines.join('\n'));
    const saved = JSON.parse(fs.readFileSync(path.join(dirty.dirs.data, BUNDLE_ID, 'finestra.json'), 'utf8'));
    assert.ok(saved.bounds.width >= 640, JSON.stringify(saved));
  } finally {
    await dirty.stop();
    server.setPageScript('');
  }
});

test('native dialogs: the page gets the answer given on the GTK dialog, and each dialog belongs to its window', async () => {
  server.reports.length = 0;
  const files = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-e2e-dialogs-'));
  const chosen = path.join(files, 'chosen.pdf');
  fs.writeFileSync(chosen, '%PDF-1.4\n%%EOF\n');
  server.setPageScript(`
    (async () => {
      const f = window.zanfoFixture;
      const open = await f.call('plugin:dialog|open', {
        options: { multiple: false, directory: false, filters: [{ name: 'PDF', extensions: ['pdf'] }] }
      });
      const message = await f.call('plugin:dialog|message', {
        message: 'Continue?', title: 'Zanfo PDF', kind: 'warning', okLabel: 'Yes', cancelLabel: 'No'
      });
      const save = await f.call('plugin:dialog|save', { options: { defaultPath: 'copy.pdf' } });
      const closed = await f.call('plugin:dialog|message', { message: 'Closed without a choice' });
      f.report('dialogs', { open, message, save, closed });
    })();`);
  const saveTo = path.join(files, 'saved copy.pdf');
  const answers = [{ paths: [chosen] }, { button: 1 }, { paths: [saveTo] }, null];
  const program = await startProgram({
    env: { ...editorEnv(), ZANFO_TEST_DIALOG_ANSWERS: JSON.stringify(answers) }
  });
  try {
    let report;
    try {
      report = await server.waitForReport((r) => r.kind === 'dialogs');
    } catch (e) {
      throw new Error(`${e.message}\nstderr:\n${program.stderrLines.join('\n')}`);
    }
    assert.deepEqual(report.data.open, { cmd: 'plugin:dialog|open', ok: true, value: chosen });
    assert.deepEqual(report.data.message, { cmd: 'plugin:dialog|message', ok: true, value: false });
    assert.deepEqual(report.data.save, { cmd: 'plugin:dialog|save', ok: true, value: saveTo });
    assert.deepEqual(report.data.closed, { cmd: 'plugin:dialog|message', ok: true, value: false });

    const shown = program.stderrLines
      .filter((l) => l.startsWith('[platform] dialog: '))
      .map((l) => JSON.parse(l.slice('[platform] dialog: '.length)));
    assert.equal(shown.length, 4, program.stderrLines.join('\n'));
    for (const d of shown) assert.match(d.parent, /^editor-\d+$/);
    assert.deepEqual(shown[0].filters, [{ name: 'PDF', extensions: ['pdf'] }]);
    assert.equal(shown[0].mode, 'open');
    assert.deepEqual(shown[1].buttons, ['Yes', 'No']);
    assert.equal(shown[2].mode, 'save');
    assert.equal(shown[2].name, 'copy.pdf');
  } finally {
    await program.stop();
    fs.rmSync(files, { recursive: true, force: true });
  }
});
