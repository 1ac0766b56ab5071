// What the real program's children inherit and how a page's file command on
// a FIFO is answered, under Xvfb: a program the page has the system open (a
// fake xdg-open first on PATH) holds only standard input, output and error;
// no WebKit process holds the editor proxy's listening socket; none of them
// inherits a secret of the environment; a thumbnail of a FIFO named .pdf
// that nobody handed over is refused at once, untouched, and the next
// command follows at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFixtureServer, startProgram, waitFor } from './lib/harness.mjs';
import { descendants, listeningPorts } from './lib/proc.mjs';

let server;
before(async () => {
  server = await startFixtureServer();
});
after(async () => {
  await server?.close();
});

test('children hold only the standard streams, never the proxy socket nor a secret; a FIFO thumbnail holds nothing up', async () => {
  server.reports.length = 0;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-fds-'));
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const pidFile = path.join(dir, 'opener.pid');
  // It hands its process to sleep, which keeps exactly what it was started with.
  fs.writeFileSync(path.join(bin, 'xdg-open'),
    `#!/bin/sh\necho $$ > ${pidFile}.tmp\nmv ${pidFile}.tmp ${pidFile}\nexec sleep 60\n`, { mode: 0o755 });
  const fifo = path.join(dir, 'pipe.pdf');
  execFileSync('mkfifo', [fifo]);
  server.setPageScript(`
    (async () => {
      const f = window.zanfoFixture;
      const thumb = await f.call('get_file_thumbnail', { path: ${JSON.stringify(fifo)} });
      const next = await f.call('get_thumbnail_logging');
      const opened = await f.call('open_external', { url: 'https://example.invalid/page' });
      f.report('done', { thumb, next, opened });
    })();`);
  const program = await startProgram({
    env: {
      ZANFO_EDITOR: 'dev',
      ZANFO_EDITOR_DEV_ORIGIN: server.origin,
      ZANFO_SUPPORT_KEY: 'zpkE2eSecretOfTheSupport',
      SOME_ASSISTANT_API_KEY: 'sk-e2e-secret-of-another',
      PATH: `${bin}:${process.env.PATH}`
    }
  });
  const secrets = ['zpkE2eSecretOfTheSupport', 'sk-e2e-secret-of-another'];
  const environ = (pid) => {
    try { return fs.readFileSync(`/proc/${pid}/environ`, 'latin1'); } catch { return null; }
  };
  let opener = null;
  try {
    const r = (await server.waitForReport((x) => x.kind === 'done')).data;
    assert.deepEqual(r.thumb, { cmd: 'get_file_thumbnail', ok: false, error: `file not found: ${fifo}`, errorType: 'string' });
    assert.equal(r.next.ok, true);
    // Refused before it is looked at: never opened, so nothing waits on it (an
    // open would wait for a writer for ever, and the next command behind it).
    assert.equal(r.opened.ok, true, JSON.stringify(r.opened));

    await waitFor(() => fs.existsSync(pidFile), { what: 'the opener' });
    opener = Number(fs.readFileSync(pidFile, 'utf8'));
    await waitFor(() => fs.readFileSync(`/proc/${opener}/comm`, 'utf8') === 'sleep\n', { what: 'sleep' });
    // Asleep: exec and the loader's own opens are over (230 is clock_nanosleep).
    await waitFor(() => fs.readFileSync(`/proc/${opener}/syscall`, 'utf8').startsWith('230 '), { what: 'the opener asleep' });
    assert.deepEqual(fs.readdirSync(`/proc/${opener}/fd`).map(Number).sort((a, b) => a - b), [0, 1, 2]);
    // The environment of the opener and of every WebKit process: none holds
    // a secret, and the rest is there. (The program's own file shows the
    // environment it was started with.)
    const seen = [opener, ...descendants(program.pid).map((p) => p.pid)];
    let read = 0;
    for (const pid of seen) {
      const env = environ(pid);
      if (env === null) continue;
      read++;
      assert.match(env, /(^|\0)ZANFO_EDITOR=dev\0/, `process ${pid} has the rest of the environment`);
      for (const secret of secrets) assert.ok(!env.includes(secret), `process ${pid} holds a secret`);
    }
    assert.ok(read >= 2, `${read} environments read`);

    const proxy = listeningPorts(program.pid);
    assert.ok(proxy.length > 0, 'the proxy listens');
    const children = descendants(program.pid).map((p) => p.pid);
    assert.ok(children.length > 1, 'WebKit processes run');
    for (const child of children) {
      let held;
      try { held = listeningPorts(child); } catch { continue; }
      for (const port of proxy) assert.ok(!held.includes(port), `process ${child} holds the listening socket`);
    }
  } finally {
    if (opener) try { process.kill(opener, 'SIGKILL'); } catch {}
    await program.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
