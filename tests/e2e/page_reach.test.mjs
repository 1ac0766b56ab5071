// What a page of the editor's origin may reach, on the real program under
// Xvfb: the files the program handed over (the launched document, one chosen
// in the page's open dialog, a recent document of an earlier run) and no
// other, not even through a link named .pdf; the system opens its downloads
// by kind; and the production editor's page has no hold on the assistant.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { FIXTURE_EDITOR_DIR, ZANFO_BINARY, startFixtureServer, startProgram } from './lib/harness.mjs';

let server;
before(async () => {
  server = await startFixtureServer();
});
after(async () => {
  await server?.close();
});

const PDF = path.join(FIXTURE_EDITOR_DIR, '..', 'pdf', 'wide-page.pdf');

// The page tries each path: open, read, thumbnail, icon, preview.
const PAGE = (paths) => `
(async () => {
  const f = window.zanfoFixture;
  if (window.__zanfoReachDone) return;
  window.__zanfoReachDone = true;
  const brief = (r) => (r.ok ? { ok: true, bytes: r.bytes ? r.bytes.length : null } : { ok: false, error: r.error });
  const reach = async (p, { open = true } = {}) => ({
    open: open ? brief(await f.call('open_file_path', { path: p })) : null,
    load: brief(await f.call('load_open_file', { path: p })),
    thumb: brief(await f.call('get_file_thumbnail', { path: p, width: 64, height: 64 })),
    icon: brief(await f.call('get_file_icon', { path: p, size: 32 })),
    preview: brief(await f.call('preview_file', { path: p }))
  });
  const paths = ${JSON.stringify(paths)};
  const out = {};
  const pending = await f.call('take_pending_open_path');
  out.pending = pending.ok && pending.value ? pending.value.path : null;
  out.launched = await reach(paths.launched, { open: false });
  out.nobody = await reach(paths.nobody);
  out.link = await reach(paths.link);
  out.recent = await reach(paths.recent);
  const chosen = await f.call('plugin:dialog|open', { options: { multiple: false, directory: false } });
  out.chosenAnswer = chosen.ok ? chosen.value : chosen.error;
  out.chosen = await reach(paths.chosen);
  f.report('reach', out);
})();`;

test('the page reads, pictures and opens only what the program handed over', async () => {
  server.reports.length = 0;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-reach-'));
  const file = (name) => {
    const p = path.join(dir, name);
    fs.copyFileSync(PDF, p);
    return p;
  };
  const paths = {
    launched: file('launched.pdf'),
    nobody: file('nobody.pdf'),
    recent: file('recent.pdf'),
    chosen: file('chosen.pdf'),
    link: path.join(dir, 'secretlink.pdf')
  };
  fs.writeFileSync(path.join(dir, 'secret.txt'), 'secret text\n');
  fs.symlinkSync(path.join(dir, 'secret.txt'), paths.link);
  server.setPageScript(PAGE(paths));
  const size = fs.statSync(PDF).size;
  const program = await startProgram({
    args: [paths.launched],
    env: {
      ZANFO_EDITOR: 'dev',
      ZANFO_EDITOR_DEV_ORIGIN: server.origin,
      ZANFO_TEST_DIALOG_ANSWERS: JSON.stringify([{ paths: [paths.chosen] }])
    },
    // The recent documents an earlier run wrote.
    prepare: (dirs) => {
      const folder = path.join(dirs.data, 'com.zanfo.pdf');
      fs.mkdirSync(folder, { recursive: true });
      fs.writeFileSync(
        path.join(folder, 'recenti.json'),
        JSON.stringify([{ kind: 'local', id: paths.recent, name: 'recent.pdf' }], null, 2)
      );
    }
  });
  try {
    const r = (await server.waitForReport((x) => x.kind === 'reach')).data;
    assert.equal(r.pending, paths.launched);
    const given = (what, { opened = true } = {}) => {
      const got = r[what];
      if (opened) assert.deepEqual(got.open, { ok: true, bytes: null }, what);
      assert.deepEqual(got.load, { ok: true, bytes: size }, what);
      assert.equal(got.thumb.ok, true, `${what}: ${JSON.stringify(got.thumb)}`);
      assert.equal(got.icon.ok, true, `${what}: ${JSON.stringify(got.icon)}`);
      assert.equal(got.preview.ok, true, `${what}: ${JSON.stringify(got.preview)}`);
    };
    given('launched', { opened: false });
    given('recent');
    assert.equal(r.chosenAnswer, paths.chosen);
    given('chosen');
    for (const what of ['nobody', 'link']) {
      const p = paths[what];
      const notFound = { ok: false, error: `file not found: ${p}` };
      assert.deepEqual(r[what], {
        open: notFound,
        load: { ok: false, error: 'file is not in the desktop open queue' },
        thumb: notFound,
        icon: notFound,
        preview: notFound
      }, what);
    }
    // Nothing of theirs reached the recent documents either.
    const recents = fs.readFileSync(path.join(program.dirs.data, 'com.zanfo.pdf', 'recenti.json'), 'utf8');
    assert.doesNotMatch(recents, /nobody|secret/);
  } finally {
    await program.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// A ZIP archive of one stored entry, as an office document starts.
function storedZip(name, data) {
  const n = Buffer.from(name), d = Buffer.from(data);
  const crc = zlib.crc32(d);
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0);
  local.writeUInt16LE(20, 4);
  local.writeUInt32LE(crc, 14);
  local.writeUInt32LE(d.length, 18);
  local.writeUInt32LE(d.length, 22);
  local.writeUInt16LE(n.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0);
  central.writeUInt16LE(20, 4);
  central.writeUInt16LE(20, 6);
  central.writeUInt32LE(crc, 16);
  central.writeUInt32LE(d.length, 20);
  central.writeUInt32LE(d.length, 24);
  central.writeUInt16LE(n.length, 28);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(1, 8);
  end.writeUInt16LE(1, 10);
  end.writeUInt32LE(central.length + n.length, 12);
  end.writeUInt32LE(local.length + n.length + d.length, 16);
  return Buffer.concat([local, n, d, central, n, end]);
}

test('downloads the page made open by kind: documents, pictures and text, never packages, images or macros', async () => {
  server.reports.length = 0;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-kinds-'));
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const log = path.join(dir, 'opened.log');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${log}'\n`, { mode: 0o755 });
  const docx = storedZip('[Content_Types].xml', '<?xml version="1.0"?><Types/>');
  const files = [
    ['notes.md', Buffer.from('# Notes\n\nConverted from the PDF.\n'), true],
    ['plain.txt', Buffer.from('plain text\n'), true],
    ['page.png', fs.readFileSync(path.join(FIXTURE_EDITOR_DIR, '..', '..', '..', 'assets', 'pages', 'ricevuto_icona.png')), true],
    ['letter.docx', docx, true],
    ['tool.deb', Buffer.from('!<arch>\ndebian-binary   1342943216  0     0     100644  4         `\n2.0\n'), false],
    ['tool.rpm', Buffer.concat([Buffer.from([0xed, 0xab, 0xee, 0xdb, 3, 0]), Buffer.alloc(90)]), false],
    ['setup.msi', Buffer.concat([Buffer.from('d0cf11e0a1b11ae1', 'hex'), Buffer.alloc(504)]), false],
    ['disk.iso', Buffer.concat([Buffer.alloc(32769), Buffer.from('CD001\x01')]), false],
    ['macros.docm', docx, false]
  ];
  server.setPageScript(`
    (async () => {
      const f = window.zanfoFixture;
      const files = ${JSON.stringify(files.map(([name, bytes]) => [name, bytes.toString('base64')]))};
      const results = {};
      for (const [name, b64] of files) {
        const notice = new Promise((resolve) => {
          const shown = window.__zanfoDownloadNotice;
          window.__zanfoDownloadNotice = (n) => {
            window.__zanfoDownloadNotice = shown;
            resolve(n);
            return shown && shown(n);
          };
        });
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob([bytes]));
        a.download = name;
        document.body.appendChild(a);
        a.click();
        const n = await notice;
        const r = await f.call('open_download', { path: n.path });
        results[name] = { path: n.path, ok: r.ok, error: r.error };
      }
      f.report('kinds', results);
    })();`);
  const program = await startProgram({
    env: { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin, PATH: `${bin}:${process.env.PATH}` }
  });
  try {
    const r = (await server.waitForReport((x) => x.kind === 'kinds')).data;
    const downloads = path.join(program.home, 'Downloads');
    const opened = [];
    for (const [name, bytes, opens] of files) {
      const got = r[name];
      assert.equal(got.path, path.join(downloads, name), name);
      assert.deepEqual(fs.readFileSync(got.path), bytes, name);
      if (opens) {
        assert.equal(got.ok, true, `${name}: ${got.error}`);
        opened.push(got.path);
      } else {
        assert.deepEqual({ ok: got.ok, error: got.error }, { ok: false, error: 'file eseguibile: non lo apro' }, name);
      }
    }
    // The opener runs detached: wait for its lines.
    const end = Date.now() + 20000;
    const lines = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
    while (lines().length < opened.length && Date.now() < end) await new Promise((res) => setTimeout(res, 100));
    assert.deepEqual(lines().sort(), opened.sort());
  } finally {
    await program.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The program built with its production editor on a loopback origin given at
// its start (a build of the tests only).
const PROD_LOOPBACK_BINARY =
  process.env.ZANFO_PROD_LOOPBACK_BINARY || path.join(path.dirname(ZANFO_BINARY), 'zanfo-pdf-prod-loopback');

test('the production editor\'s page neither switches the assistant on, nor reads its trace, nor asks for a reset', async () => {
  server.reports.length = 0;
  server.setPageScript(`
    (async () => {
      const f = window.zanfoFixture;
      const out = {};
      for (const [cmd, args] of [
        ['mcp_set_enabled', { enabled: true }],
        ['mcp_console_read', { from: 0 }],
        ['request_reset', {}],
        ['mcp_connect_client', { client: 'claude' }],
        ['mcp_console_clear', {}],
        ['mcp_console_status', {}],
        ['get_default_pdf_status', {}]
      ]) {
        const r = await f.call(cmd, args);
        out[cmd] = r.ok ? 'ok' : r.error;
      }
      f.report('powers', { out, href: location.href });
    })();`);
  const trace = '{"ts":1,"session":"1","kind":"request","method":"tools/call","params":{"path":"/home/u/secret.pdf"}}\n';
  const program = await startProgram({
    binary: PROD_LOOPBACK_BINARY,
    env: {
      ZANFO_EDITOR: undefined,
      ZANFO_LOOPBACK_PROD_ORIGIN: server.origin,
      ZANFO_NO_CACHE: '1',
      // Every dialog shown is written to standard error.
      ZANFO_TEST_DIALOG_ANSWERS: '[]'
    },
    prepare: (dirs) => {
      const mcp = path.join(dirs.data, 'com.zanfo.pdf', 'mcp');
      fs.mkdirSync(mcp, { recursive: true });
      fs.writeFileSync(path.join(mcp, 'trace.jsonl'), trace);
      fs.mkdirSync(path.join(dirs.home, '.config', 'Claude'), { recursive: true });
    }
  });
  try {
    const r = (await server.waitForReport((x) => x.kind === 'powers')).data;
    assert.ok(r.href.startsWith(server.origin + '/editor'), r.href);
    const refused = (cmd) => `Command ${cmd} not allowed by ACL`;
    assert.deepEqual(r.out, {
      mcp_set_enabled: refused('mcp_set_enabled'),
      mcp_console_read: refused('mcp_console_read'),
      request_reset: refused('request_reset'),
      mcp_connect_client: refused('mcp_connect_client'),
      mcp_console_clear: refused('mcp_console_clear'),
      // A page of the production origin keeps the commands it shares with
      // the program's own pages.
      mcp_console_status: 'ok',
      get_default_pdf_status: 'ok'
    });
    const data = path.join(program.dirs.data, 'com.zanfo.pdf');
    assert.equal(fs.existsSync(path.join(data, 'mcp', 'settings.json')), false);
    assert.equal(fs.readFileSync(path.join(data, 'mcp', 'trace.jsonl'), 'utf8'), trace);
    assert.equal(fs.existsSync(path.join(program.home, 'Documents', 'Zanfo MCP')), false);
    assert.deepEqual(fs.readdirSync(path.join(program.home, '.config', 'Claude')), []);
    assert.equal(program.stderrLines.some((l) => l.startsWith('[platform] dialog: ')), false, program.stderrLines.join('\n'));
  } finally {
    await program.stop();
  }
});
