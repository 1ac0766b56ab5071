// The editor's loads through the program's loopback proxy, under Xvfb: the
// fixture editor loads through it with its cookies, a download from the page
// lands in the Downloads folder with a free name and a notice, a window that
// opens while the editor is down reaches it by the unreachable page's retry,
// and once the editor has been seen a new window shows it from the offline
// copy while the editor's server is gone; an https editor loads only when its
// certificate comes from an authority the program trusts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { FIXTURE_EDITOR_DIR, ZANFO_BINARY, startFixtureServer, startProgram, waitFor, HANG } from './lib/harness.mjs';

let server;
before(async () => {
  server = await startFixtureServer();
});
after(async () => {
  await server?.close();
});

const editorEnv = (extra = {}) => ({
  ZANFO_EDITOR: 'dev',
  ZANFO_EDITOR_DEV_ORIGIN: server.origin,
  ZANFO_HTTPS_LOG: '1',
  ...extra
});

test('the fixture editor loads through the proxy, marked and unmarked, and keeps its cookies across a reload', async () => {
  server.reports.length = 0;
  server.requests.length = 0;
  server.setPageScript(`
    (async () => {
      const f = window.zanfoFixture;
      if (!document.cookie.includes('visit=')) {
        document.cookie = 'visit=1; path=/';
        await f.report('first', document.cookie);
        location.reload();
      } else {
        f.report('again', document.cookie);
      }
    })();`);
  const program = await startProgram({ env: editorEnv() });
  try {
    const again = await server.waitForReport((r) => r.kind === 'again');
    assert.match(again.data, /visit=1/);
    // The page's load went through the program as a main document.
    await program.waitForStderr(new RegExp(`\\[https\\] GET ${server.origin}/editor\\S* main=true`));
    assert.ok(server.requests.some((r) => r.path === '/editor'));
    for (const r of server.requests) assert.equal(r.headers['x-zanfo-main-document'], undefined, r.target);
    // The reload may come from the offline copy; the reports always go out,
    // and the last carries the page's cookie from the store.
    const reports = server.requests.filter((r) => r.path === '/__report');
    assert.match(reports.at(-1).headers.cookie || '', /visit=1/);
  } finally {
    await program.stop();
  }
});

test('a download from the page lands in Downloads under a free name and the page gets the notice', async () => {
  server.reports.length = 0;
  server.setPageScript(`
    (() => {
      const f = window.zanfoFixture;
      const shown = window.__zanfoDownloadNotice;
      window.__zanfoDownloadNotice = (n) => { f.report('notice', n); return shown && shown(n); };
      const a = document.createElement('a');
      a.href = '/fixture.js';
      a.download = 'report.pdf';
      document.body.appendChild(a);
      a.click();
    })();`);
  const program = await startProgram({ env: editorEnv() });
  try {
    const downloads = path.join(program.home, 'Downloads');
    fs.mkdirSync(downloads, { recursive: true });
    fs.writeFileSync(path.join(downloads, 'report.pdf'), 'taken');
    const notice = (await server.waitForReport((r) => r.kind === 'notice')).data;
    const expected = path.join(downloads, 'report (1).pdf');
    assert.equal(notice.ok, true, JSON.stringify(notice));
    assert.equal(notice.path, expected);
    assert.equal(notice.name, 'report (1).pdf');
    assert.equal(notice.texts.done, 'Download complete');
    assert.equal(fs.readFileSync(expected, 'utf8'), fs.readFileSync(path.join(FIXTURE_EDITOR_DIR, 'fixture.js'), 'utf8'));
    assert.equal(fs.readFileSync(path.join(downloads, 'report.pdf'), 'utf8'), 'taken');
  } finally {
    await program.stop();
  }
});

// A second start of the program, which hands over to `program` (it opens a
// window) and ends with 0.
async function startAgain(program) {
  const second = spawn(ZANFO_BINARY, [], {
    env: { ...program.env, DISPLAY: program.display, XAUTHORITY: program.xauthority },
    stdio: ['ignore', 'ignore', 'pipe']
  });
  let err = '';
  second.stderr.on('data', (d) => (err += d));
  const [code] = await Promise.race([
    new Promise((resolve) => second.on('exit', (c, sig) => resolve([c, sig]))),
    new Promise((_, reject) => setTimeout(() => reject(new Error('the second start did not hand over')), HANG))
  ]);
  assert.equal(code, 0, err);
}

// Tells `witness` the connectivity the page hears from the program: the
// state when it runs, then each change, each record naming its page.
const connectivityWitness = (witness) => `
  (() => {
    const page = Math.random().toString(36).slice(2);
    const tell = (kind, data) => fetch(${JSON.stringify(witness.url('/__report'))}, {
      method: 'POST',
      body: JSON.stringify({ kind, page, data, href: location.href, hasIpc: !!window.__ZANFO_IPC__ })
    }).catch(() => {});
    tell('shown', null);
    window.addEventListener('zanfo-desktop-connectivity', (e) => tell('connectivity', e.detail));
    const now = window.__ZANFO_VEVERID__ && window.__ZANFO_VEVERID__.connectivity;
    if (now) tell('connectivity', now);
  })();`;

test('an editor that is down when a window opens: the unreachable page, then its retry brings the window to the editor', async () => {
  // The first window finds the editor, so the state is online and the
  // watchdog, which only acts on a state that turns online, leaves alone the
  // second window that opens while the editor is down: only the unreachable
  // page's retry brings it back. The first window hears every change of the
  // state, so a change would show.
  const witness = await startFixtureServer();
  const first = await startFixtureServer();
  const port = first.port;
  const script = connectivityWitness(witness);
  first.setPageScript(script);
  const program = await startProgram({
    env: { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: first.origin, ZANFO_NO_CACHE: '1' }
  });
  let firstClosed = false;
  let late;
  try {
    const xenv = { ...process.env, DISPLAY: program.display, XAUTHORITY: program.xauthority };
    const online = await witness.waitForReport((r) => r.kind === 'connectivity' && r.data?.online === true);
    const seen = witness.reports.length;
    const before = new Set(program.viewableWindows().map((w) => w.id));
    await first.close();
    firstClosed = true;

    await startAgain(program);

    // The unreachable page is drawn in the new window (the bare window is one colour).
    const png = path.join(program.home, 'shot.png');
    const win = await waitFor(
      () => {
        const w = program.viewableWindows().find((v) => !before.has(v.id) && v.name.includes('"Zanfo PDF"'));
        if (!w) return false;
        execFileSync('import', ['-window', w.id, png], { env: xenv, stdio: 'ignore' });
        return Number(execFileSync('identify', ['-format', '%k', png], { encoding: 'utf8' }).trim()) > 16 && w;
      },
      { what: 'the unreachable page in the new window' }
    );
    late = await startFixtureServer({ port });
    late.setPageScript(script);
    // The page's retry button has the focus: Return presses it. Pressed again
    // until the page answers, as a page still loading misses a key.
    const shown = await waitFor(
      () => {
        const found = witness.reports.find(
          (r) => r.kind === 'shown' && r.page !== online.page && r.href.startsWith(late.origin + '/editor')
        );
        if (!found) execFileSync('xdotool', ['windowfocus', win.id, 'key', 'Return'], { env: xenv, stdio: 'ignore' });
        return found;
      },
      { interval: 1500, what: 'the editor after the retry' }
    );
    assert.equal(shown.hasIpc, true);
    // The returned page hears the state online, as the first window did all along.
    const now = await witness.waitForReport((r) => r.kind === 'connectivity' && r.page === shown.page);
    assert.deepEqual(now.data, online.data);
    const changes = witness.reports.slice(seen).filter((r) => r.kind === 'connectivity' && r.page === online.page);
    assert.deepEqual(changes, [], 'the state changed, so the watchdog may have moved the window');
  } finally {
    await program.stop();
    if (!firstClosed) await first.close();
    await late?.close();
    await witness.close();
  }
});

test('after the editor was seen once and its server stopped, a new window shows it from the offline copy', async () => {
  // The editor's own server goes away, so the page tells a second server on
  // another port (reached through the proxy as any other origin) it is shown.
  const editor = await startFixtureServer();
  const witness = await startFixtureServer();
  editor.setPageScript(`
    (() => {
      const shown = { kind: 'shown', href: location.href, hasIpc: !!window.__ZANFO_IPC__, time: Date.now() };
      fetch(${JSON.stringify(witness.url('/__report'))}, { method: 'POST', body: JSON.stringify(shown) });
    })();`);
  const program = await startProgram({
    env: { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: editor.origin, ZANFO_HTTPS_LOG: '1' }
  });
  let editorClosed = false;
  try {
    await witness.waitForReport((r) => r.kind === 'shown');
    // The copy is adopted once the page and all its assets are stored.
    await program.waitForStderr(/\[cache\] pagina in cache: /);
    await editor.close();
    editorClosed = true;
    witness.reports.length = 0;
    const fromCopy = program.stderrLines.length;

    // A second start hands over to the running program, which opens a window.
    await startAgain(program);

    const shown = await witness.waitForReport((r) => r.kind === 'shown');
    assert.equal(new URL(shown.href).origin, editor.origin);
    assert.match(new URL(shown.href).pathname, /^\/editor/);
    assert.equal(shown.hasIpc, true);
    // The page came through the proxy as a main document, with nothing to
    // answer it but the copy.
    const after = program.stderrLines.slice(fromCopy);
    for (const re of [
      new RegExp(`^\\[https\\] GET ${editor.origin}/editor\\S* main=true`),
      new RegExp(`^\\[cache\\] pagina dalla cache: ${editor.origin}/editor`)
    ])
      assert.ok(after.some((l) => re.test(l)), `${re}\n${after.join('\n')}`);
  } finally {
    await program.stop();
    if (!editorClosed) await editor.close();
    await witness.close();
  }
});

// A test authority and a leaf for 127.0.0.1 it signed, as PEM files in `dir`.
function makeAuthority(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Zanfo test authority',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  run('req', ...ec, '-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', '/CN=127.0.0.1');
  fs.writeFileSync(path.join(dir, 'leaf.ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n');
  run('x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'leaf.pem',
    '-days', '2', '-extfile', 'leaf.ext');
  const read = (f) => fs.readFileSync(path.join(dir, f), 'utf8');
  return { caFile: path.join(dir, 'ca.pem'), key: read('leaf.key'), cert: read('leaf.pem') };
}

test('an https editor: refused while no trusted authority vouches for its certificate, loaded once the test authority does', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-e2e-ca-'));
  const authority = makeAuthority(dir);
  const secure = await startFixtureServer({ tls: authority });
  const secureEnv = (extra = {}) => ({
    ZANFO_EDITOR: 'dev',
    ZANFO_EDITOR_DEV_ORIGIN: secure.origin,
    ZANFO_HTTPS_LOG: '1',
    ...extra
  });
  try {
    // The system's authorities only: the program's own client refuses the
    // server's certificate, nothing reaches the page, and with no offline
    // copy the load fails.
    const refused = await startProgram({ env: secureEnv() });
    try {
      await refused.waitForStderr(new RegExp(`^\\[https\\] senza rete e senza copia: GET ${secure.origin}/editor`));
      // (The reachability probe's bare connections end as hang-ups.)
      await waitFor(() => secure.tlsErrors.some((e) => e.code === 'ERR_SSL_TLSV1_ALERT_UNKNOWN_CA'), {
        what: 'the handshake refused for an unknown authority'
      });
      assert.deepEqual(secure.requests, []);
      assert.deepEqual(secure.reports, []);
    } finally {
      await refused.stop();
    }

    const trusted = await startProgram({ env: secureEnv({ ZANFO_TEST_CA_FILE: authority.caFile }) });
    try {
      const loaded = await secure.waitForReport((r) => r.kind === 'loaded');
      assert.ok(loaded.href.startsWith(secure.origin + '/editor'), loaded.href);
      assert.equal(loaded.data.hasIpc, true);
      await trusted.waitForStderr(new RegExp(`^\\[https\\] GET ${secure.origin}/editor\\S* main=true`));
      assert.ok(secure.requests.some((r) => r.path === '/editor'));
    } finally {
      await trusted.stop();
    }
  } finally {
    await secure.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
