// The desktop program and the services of a session bus under Xvfb: a test
// bus (dbus-daemon) with a session manager and a file manager that record
// their calls (bus_recorder.cpp). "Show in folder" selects the file in the
// file manager; unsaved changes hold the logout until they are gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { startFixtureServer, startProgram, waitFor, HANG, ZANFO_BINARY } from './lib/harness.mjs';

const RECORDER = process.env.ZANFO_BUS_RECORDER || path.join(path.dirname(ZANFO_BINARY), 'tests/zanfo_bus_recorder');

let server, folder, bus, recorder;
const calls = [];

// A session bus of the test's own, on a socket in a private folder, that
// starts no service of the system's.
async function startBus() {
  const address = `unix:path=${path.join(folder, 'bus')}`;
  const config = path.join(folder, 'bus.conf');
  fs.writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>${address}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`
  );
  const daemon = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'inherit']
  });
  await new Promise((resolve, reject) => {
    daemon.stdout.once('data', resolve);
    daemon.once('exit', (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
  });
  return { daemon, address };
}

async function startRecorder(address) {
  const child = spawn(RECORDER, [], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['pipe', 'pipe', 'inherit'] });
  let ready;
  const isReady = new Promise((resolve) => (ready = resolve));
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const j = JSON.parse(line);
    if (j.ready) ready();
    else calls.push(j);
  });
  await isReady;
  return child;
}

before(async () => {
  server = await startFixtureServer();
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-e2e-bus-'));
  bus = await startBus();
  recorder = await startRecorder(bus.address);
});
after(async () => {
  recorder?.stdin.end();
  bus?.daemon.kill();
  await server?.close();
  fs.rmSync(folder, { recursive: true, force: true });
});

const editorEnv = () => ({
  ZANFO_EDITOR: 'dev',
  ZANFO_EDITOR_DEV_ORIGIN: server.origin,
  DBUS_SESSION_BUS_ADDRESS: bus.address
});

test('show in folder selects the downloaded file in the file manager of the session', async () => {
  server.reports.length = 0;
  calls.length = 0;
  server.setPageScript(`
    (() => {
      const f = window.zanfoFixture;
      const shown = window.__zanfoDownloadNotice;
      window.__zanfoDownloadNotice = async (n) => {
        const r = shown && shown(n);
        f.report('revealed', { notice: n, reveal: await f.call('reveal_download', { path: n.path }) });
        return r;
      };
      const a = document.createElement('a');
      a.href = '/fixture.js';
      a.download = 'report.pdf';
      document.body.appendChild(a);
      a.click();
    })();`);
  const program = await startProgram({ env: editorEnv() });
  try {
    const r = (await server.waitForReport((x) => x.kind === 'revealed')).data;
    assert.equal(r.notice.ok, true, JSON.stringify(r));
    assert.deepEqual(r.reveal, { cmd: 'reveal_download', ok: true, value: null });
    const call = await waitFor(() => calls.find((c) => c.method === 'ShowItems'), { what: 'ShowItems' });
    const uri = 'file://' + r.notice.path.split('/').map(encodeURIComponent).join('/');
    assert.equal(call.interface, 'org.freedesktop.FileManager1');
    assert.equal(call.args, `(['${uri}'], '')`);
  } finally {
    await program.stop();
    server.setPageScript('');
  }
});

test('unsaved changes hold the logout with the document named, and release it when saved', async () => {
  server.reports.length = 0;
  calls.length = 0;
  const dir = fs.mkdtempSync(path.join(folder, 'docs-'));
  const pdf = path.join(dir, 'Contratto.pdf');
  fs.writeFileSync(pdf, '%PDF-1.4\n%%EOF\n');
  server.setPageScript(`
    (async () => {
      const f = window.zanfoFixture;
      const state = (dirty) => ({ hasDoc: true, isDirty: dirty, canUndo: dirty, canRedo: false });
      await f.call('take_pending_open_path');
      f.report('dirty', await f.call('update_menu', state(true)));
      // Reported again while still unsaved, then saved a moment later.
      await f.call('update_menu', state(true));
      await new Promise((r) => setTimeout(r, 1000));
      f.report('clean', await f.call('update_menu', state(false)));
    })();`);
  const program = await startProgram({ args: [pdf], env: editorEnv() });
  try {
    assert.equal((await server.waitForReport((x) => x.kind === 'dirty')).data.ok, true);
    const inhibit = await waitFor(() => calls.find((c) => c.method === 'Inhibit'), { what: 'Inhibit' });
    assert.equal(inhibit.interface, 'org.gnome.SessionManager');
    // The program's id, no window, the reason, the logout flag.
    assert.match(inhibit.args, /^\('com\.zanfo\.pdf', (uint32 )?0, '[^']*Contratto\.pdf', (uint32 )?1\)$/);
    assert.equal((await server.waitForReport((x) => x.kind === 'clean')).data.ok, true);
    const release = await waitFor(() => calls.find((c) => c.method === 'Uninhibit'), { what: 'Uninhibit' });
    assert.match(release.args, /^\((uint32 )?1,?\)$/);
    // The second report of the same changes asked for nothing more.
    assert.deepEqual(calls.map((c) => c.method), ['Inhibit', 'Uninhibit']);
  } finally {
    await program.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
