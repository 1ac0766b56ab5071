// Desktop commands called by a real editor page under Xvfb: saving the
// document given on the command line, a binding error seen by the page,
// file icons from the GTK icon theme for what the program handed over, and
// thumbnails of other files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFixtureServer, startProgram } from './lib/harness.mjs';

let server;
before(async () => {
  server = await startFixtureServer();
});
after(async () => {
  await server?.close();
});

const SAVED = '%PDF-1.7\nsaved by the page\n%%EOF\n';

const PAGE = `
(async () => {
  const f = window.zanfoFixture;
  const pending = await f.call('take_pending_open_path');
  const p = pending.ok && pending.value ? pending.value.path : null;
  const loaded = p ? await f.call('load_open_file', { path: p }) : null;
  const guard = await f.call('set_close_guard', { enabled: 'yes' });
  const save = p ? await f.call('save_file_path', { path: p, base64: btoa(${JSON.stringify(SAVED)}) }) : null;
  const pdfIcon = p ? await f.call('get_file_icon', { path: p, size: 48 }) : null;
  // A download of this run is handed over; the note beside the document is not.
  const notice = new Promise((resolve) => (window.__zanfoDownloadNotice = resolve));
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['a note']));
  a.download = 'note.txt';
  document.body.appendChild(a);
  a.click();
  const note = (await notice).path;
  const textIcon = await f.call('get_file_icon', { path: note, size: 48 });
  const besideIcon = p ? await f.call('get_file_icon', { path: p.replace(/[^/]*$/, 'note.txt'), size: 48 }) : null;
  f.report('done', { path: p, loaded: loaded && loaded.ok, guard, save, pdfIcon, textIcon, besideIcon });
})();`;

test('the page saves its document in place through a new file, sees a binding error as text, and gets file icons of the theme', async () => {
  server.reports.length = 0;
  server.setPageScript(PAGE);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-save-'));
  const pdf = path.join(dir, 'Contratto.pdf');
  fs.writeFileSync(pdf, '%PDF-1.4\noriginal\n%%EOF\n');
  fs.chmodSync(pdf, 0o640);
  fs.writeFileSync(path.join(dir, 'note.txt'), 'a note\n');
  const before = fs.statSync(pdf);
  const program = await startProgram({ args: [pdf], env: { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin } });
  try {
    const r = (await server.waitForReport((x) => x.kind === 'done')).data;
    assert.equal(r.path, pdf);
    assert.equal(r.loaded, true);
    assert.deepEqual(r.guard, {
      cmd: 'set_close_guard',
      ok: false,
      error: 'invalid args `enabled` for command `set_close_guard`: invalid type: a string, expected a boolean',
      errorType: 'string'
    });
    assert.deepEqual(r.save, { cmd: 'save_file_path', ok: true, value: null });
    // Written beside and renamed over: a new file with the old one's mode,
    // and nothing left behind.
    assert.equal(fs.readFileSync(pdf, 'utf8'), SAVED);
    const after = fs.statSync(pdf);
    assert.notEqual(after.ino, before.ino);
    assert.equal(after.mode & 0o777, 0o640);
    assert.deepEqual(fs.readdirSync(dir).sort(), ['Contratto.pdf', 'note.txt']);
    // Icons come from the icon theme by content type: a PDF that does not
    // render and a text file get different pictures (the built-in default is
    // one for all).
    for (const icon of [r.pdfIcon, r.textIcon]) {
      assert.equal(icon.ok, true, JSON.stringify(icon));
      assert.equal(icon.value.width, 48);
      assert.equal(icon.value.mime, 'image/png');
    }
    assert.notEqual(r.pdfIcon.value.base64, r.textIcon.value.base64);
    const beside = path.join(dir, 'note.txt');
    assert.deepEqual(r.besideIcon, { cmd: 'get_file_icon', ok: false, error: `file not found: ${beside}`, errorType: 'string' });
  } finally {
    await program.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a picture gets a thumbnail the desktop way, in the requested box', async () => {
  server.reports.length = 0;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-thumb-'));
  const pdf = path.join(dir, 'Contratto.pdf');
  fs.writeFileSync(pdf, '%PDF-1.4\n%%EOF\n');
  // A picture the page downloads, which hands it over.
  server.setPageScript(`
    (async () => {
      const f = window.zanfoFixture;
      const pending = await f.call('take_pending_open_path');
      const canvas = document.createElement('canvas');
      canvas.width = 300;
      canvas.height = 150;
      const g = canvas.getContext('2d');
      g.fillStyle = '#3a7bd5';
      g.fillRect(0, 0, 300, 150);
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
      const notice = new Promise((resolve) => (window.__zanfoDownloadNotice = resolve));
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = 'photo.png';
      document.body.appendChild(a);
      a.click();
      const photo = (await notice).path;
      f.report('thumb', {
        png: await f.call('get_file_thumbnail', { path: photo, width: 128, height: 128 }),
        text: await f.call('get_file_thumbnail', { path: pending.value.path.replace(/[^/]*$/, 'nothing-here.txt') })
      });
    })();`);
  const program = await startProgram({ args: [pdf], env: { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin } });
  try {
    const r = (await server.waitForReport((x) => x.kind === 'thumb')).data;
    assert.equal(r.png.ok, true, JSON.stringify(r.png));
    assert.deepEqual(Object.keys(r.png.value), ['mime', 'base64', 'width', 'height']);
    assert.equal(r.png.value.mime, 'image/png');
    assert.deepEqual([r.png.value.width, r.png.value.height], [128, 64]);
    const bytes = Buffer.from(r.png.value.base64, 'base64');
    assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG');
    assert.equal(bytes.readUInt32BE(16), 128);
    assert.equal(r.text.ok, false);
    assert.match(r.text.error, /^file not found: /);
  } finally {
    await program.stop();
    fs.rmSync(dir, { recursive: true, force: true });
    server.setPageScript('');
  }
});
