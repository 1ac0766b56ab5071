// The injected page scripts in the real program under Xvfb, on the fixture
// editor: the page reaches the shell through window.__zanfoInvoke, and a
// reloaded page evaluated again after its load adds no second wiring.
import { test, before, after } from 'node:test';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { startFixtureServer, startProgram, startProbe, waitFor } from './lib/harness.mjs';
import { scriptText } from '../js/lib/fake_page.mjs';

let server;
before(async () => {
  server = await startFixtureServer();
});
after(async () => {
  await server?.close();
});

// First document: the shell query and a served command, then a reload. The
// reloaded document puts a recording shim in place after the document-start
// run, so only a later evaluation can send through it.
const PAGE = `
(async () => {
  const f = window.zanfoFixture;
  const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error, type: typeof error }));
  if (sessionStorage.getItem('zanfo-e2e-reloaded') !== '1') {
    await f.report('shell-query', {
      invokeType: typeof window.__zanfoInvoke,
      title: await settle(window.__zanfoInvoke('plugin:window|title')),
      query: await settle(window.__zanfoInvoke('is_veverid_shell')),
      info: await window.__ZANFO_VEVERID__.isVeveridShell(),
      missing: await settle(window.__zanfoInvoke('no_such_command')),
      guards: [window.__zanfoShortcutsWired, window.__zanfoConnectivityWired, window.__zanfoTextFocusWired]
    });
    sessionStorage.setItem('zanfo-e2e-reloaded', '1');
    location.reload();
    return;
  }
  const original = window.__zanfoInvoke;
  const sent = [];
  window.__zanfoInvoke = function (cmd) {
    sent.push(cmd);
    return original.apply(this, arguments);
  };
  let evaluations = 0;
  window.addEventListener('zanfo-desktop-ready', () => { evaluations += 1; });
  await new Promise((r) => (document.readyState === 'complete' ? r() : window.addEventListener('load', r)));
  if (evaluations === 0) await new Promise((r) => window.addEventListener('zanfo-desktop-ready', r, { once: true }));
  const input = document.createElement('input');
  document.body.appendChild(input);
  input.focus();
  // Focus reports go out in the focus handlers; a panel check runs 50 ms
  // after the mutation observers saw the input, before a longer timer set
  // once they ran.
  await Promise.resolve();
  await new Promise((r) => setTimeout(r, 60));
  f.report('reloaded', {
    evaluations,
    sent,
    guards: [window.__zanfoShortcutsWired, window.__zanfoConnectivityWired, window.__zanfoTextFocusWired]
  });
})();`;

test('the page reaches the shell through the shim, and a reload is wired once', async (t) => {
  server.reports.length = 0;
  server.setPageScript(PAGE);
  const program = await startProgram({ env: { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin } });
  try {
    const first = (await server.waitForReport((r) => r.kind === 'shell-query')).data;
    assert.equal(first.invokeType, 'function');
    assert.deepEqual(first.title, { ok: true, value: 'Zanfo PDF' });
    assert.equal(first.query.ok, true, JSON.stringify(first.query));
    assert.equal(first.query.value.shell, 'zanfo-desktop');
    assert.equal(first.info.shell, 'zanfo-desktop');
    assert.deepEqual(first.missing, { ok: false, error: 'Command no_such_command not allowed by ACL', type: 'string' });
    assert.deepEqual(first.guards, [true, true, true]);

    const again = (await server.waitForReport((r) => r.kind === 'reloaded')).data;
    assert.deepEqual(again.guards, [true, true, true], 'the reloaded document is wired afresh');
    await t.test('the evaluation after the finished load wires nothing again', () => {
      assert.ok(again.evaluations > 0, 'the finished load evaluates the scripts again');
      // It sent through the recording shim (its per-run question), but wired
      // no second connectivity, focus or pending question.
      assert.ok(again.sent.includes('editor_language'), JSON.stringify(again.sent));
      for (const once of ['connectivity_state', 'take_pending_open_path', 'set_text_focus', 'panel_preferences', 'app_update_offer']) {
        assert.ok(!again.sent.includes(once), `${once} sent again: ${JSON.stringify(again.sent)}`);
      }
    });
  } finally {
    await program.stop();
  }
});

// What the page-load handler does after every finished load, played with the
// backend's probe: the same scripts evaluated again in the loaded document.
test('in WebKit, the scripts evaluated again after each load wire nothing twice', async () => {
  server.setPageScript('');
  const scripts = [scriptText('editor_init'), scriptText('live_host')];
  const probe = await startProbe();
  try {
    const url = server.url('/editor?case=twice');
    let from = probe.events.length;
    const done = await probe.send({ op: 'create', options: { label: 'ed', url, title: 'ed', width: 900, height: 700, init_scripts: scripts } });
    assert.equal(done.ok, true, JSON.stringify(done));
    for (const round of ['first load', 'after a reload']) {
      await probe.waitForEvent((e) => e.event === 'page_load' && e.label === 'ed' && e.phase === 'finished', { from });
      for (const script of scripts) await probe.send({ op: 'eval', label: 'ed', script });
      const names = () => probe.events.slice(from).filter((e) => e.event === 'call' && e.label === 'ed').map((e) => e.name);
      const count = (name) => names().filter((n) => n === name).length;
      // The per-run question shows that the second evaluation ran; each
      // once-only call came from the first (the update offer may wait for a
      // body). A call sent after that on the same channel comes after
      // whatever the second evaluation sent.
      const ONCE = ['connectivity_state', 'take_pending_open_path', 'set_text_focus', 'app_update_offer'];
      await waitFor(() => count('editor_language') >= 2 && ONCE.every((n) => count(n) >= 1), {
        what: `the second evaluation and the first's calls: ${JSON.stringify(names())}`
      });
      await probe.send({ op: 'eval', label: 'ed', script: "window.__zanfoInvoke('e2e_barrier').catch(() => {});" });
      await waitFor(() => count('e2e_barrier') === 1, { what: 'the call sent after the evaluations' });
      for (const once of ONCE) {
        assert.equal(count(once), 1, `${round}: ${once} in ${JSON.stringify(names())}`);
      }
      assert.equal(count('editor_language'), 2, round);
      from = probe.events.length;
      if (round === 'first load') await probe.send({ op: 'reload', label: 'ed' });
    }
  } finally {
    await probe.stop();
  }
});

// The editor's file input appears a moment after the page; the document given
// on the command line must reach it with its name and size.
const DELIVERY_PAGE = `
(async () => {
  const f = window.zanfoFixture;
  const queued = await window.__ZANFO_VEVERID__.takePendingOpenPath().then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
  if (!queued.ok || !queued.v) {
    f.report('delivery', { served: false, queued });
    return;
  }
  setTimeout(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = 'application/pdf,.pdf';
    input.addEventListener('change', async () => {
      const file = input.files[0];
      const head = new TextDecoder().decode(new Uint8Array(await file.slice(0, 5).arrayBuffer()));
      f.report('delivery', { served: true, name: file.name, size: file.size, type: file.type, head, path: window.__ZANFO_VEVERID_CURRENT_PATH__ });
    });
    document.body.appendChild(input);
  }, 700);
})();`;

test('zanfo-pdf FILE.pdf delivers the file to the page\'s file input', async () => {
  server.reports.length = 0;
  server.setPageScript(DELIVERY_PAGE);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-delivery-'));
  const pdf = path.join(dir, 'Bilancio 2026.pdf');
  const body = '%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n';
  fs.writeFileSync(pdf, body);
  const program = await startProgram({ args: [pdf], env: { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin } });
  try {
    const r = (await server.waitForReport((x) => x.kind === 'delivery')).data;
    assert.deepEqual(r, { served: true, name: 'Bilancio 2026.pdf', size: body.length, type: 'application/pdf', head: '%PDF-', path: pdf });
  } finally {
    await program.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
