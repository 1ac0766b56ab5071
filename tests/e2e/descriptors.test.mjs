// What the real program's children inherit and how a page's file command on
// a FIFO is answered, under Xvfb: a program the page has the system open (a
// fake xdg-open first on PATH) holds only standard input, output and error;
// no WebKit process holds the editor proxy's listening socket; a thumbnail of
// a FIFO named .pdf is refused at once and the next command follows at once.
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
  await server?.close();
});

// The processes whose parent is `pid`, and theirs.
function descendants(pid) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const out = [];
  const walk = (p) => {
    for (const [child, parent] of parents) if (parent === p) { out.push(child); walk(child); }
  };
  walk(pid);
  return out;
}

function socketInodes(pid) {
  const out = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) out.add(m[1]);
    } catch {}
  }
  return out;
}

// The inodes of the TCP sockets listening on 127.0.0.1 that the process holds.
function listeningInodes(pid) {
  const held = socketInodes(pid);
  const out = [];
  for (const line of fs.readFileSync(`/proc/${pid}/net/tcp`, 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 9 && f[1].startsWith('0100007F:') && f[3] === '0A' && held.has(f[9])) out.push(f[9]);
  }
  return out;
}

test('children hold only the standard streams and never the proxy socket; a FIFO thumbnail holds nothing up', async () => {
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
      const t0 = performance.now();
      const thumb = await f.call('get_file_thumbnail', { path: ${JSON.stringify(fifo)} });
      const t1 = performance.now();
      const next = await f.call('get_thumbnail_logging');
      const t2 = performance.now();
      const opened = await f.call('open_external', { url: 'https://example.invalid/page' });
      f.report('done', { thumb, next, opened, thumbMs: t1 - t0, nextMs: t2 - t1 });
    })();`);
  const program = await startProgram({
    env: {
      ZANFO_EDITOR: 'dev',
      ZANFO_EDITOR_DEV_ORIGIN: server.origin,
      PATH: `${bin}:${process.env.PATH}`
    }
  });
  let opener = null;
  try {
    const r = (await server.waitForReport((x) => x.kind === 'done', { timeout: 40000 })).data;
    assert.deepEqual(r.thumb, { cmd: 'get_file_thumbnail', ok: false, error: `not a file: ${fifo}`, errorType: 'string' });
    assert.equal(r.next.ok, true);
    // Bounds on a hang only: the FIFO is never opened, and nothing waits on it.
    assert.ok(r.thumbMs < 5000 && r.nextMs < 5000, JSON.stringify(r));
    assert.equal(r.opened.ok, true, JSON.stringify(r.opened));

    await waitFor(() => fs.existsSync(pidFile), { timeout: 10000, what: 'the opener' });
    opener = Number(fs.readFileSync(pidFile, 'utf8'));
    await waitFor(() => fs.readFileSync(`/proc/${opener}/comm`, 'utf8') === 'sleep\n', { timeout: 10000, what: 'sleep' });
    assert.deepEqual(fs.readdirSync(`/proc/${opener}/fd`).map(Number).sort((a, b) => a - b), [0, 1, 2]);

    const listening = listeningInodes(program.pid);
    assert.ok(listening.length > 0, 'the proxy listens');
    const children = descendants(program.pid);
    assert.ok(children.length > 1, 'WebKit processes run');
    for (const child of children) {
      let held;
      try { held = socketInodes(child); } catch { continue; }
      for (const inode of listening) assert.ok(!held.has(inode), `process ${child} holds the listening socket`);
    }
  } finally {
    if (opener) try { process.kill(opener, 'SIGKILL'); } catch {}
    await program.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
