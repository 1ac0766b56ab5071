// The program on a desktop under Xvfb: a PDF arriving in the watched folder
// opens the notice window; installed under a prefix it starts at login and
// counts as a possible default PDF application, while from the build tree
// it writes no autostart entry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startProgram, waitFor, ZANFO_BINARY } from './lib/harness.mjs';

const APP_ID = 'com.zanfo.pdf';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const notices = (program) => program.viewableWindows().filter((w) => w.width === 380 && w.height === 148);

test('started with --background, a PDF written in two steps into Downloads opens the notice once', async () => {
  const program = await startProgram({ args: ['--background'] });
  try {
    const downloads = path.join(program.home, 'Downloads');
    fs.mkdirSync(downloads, { recursive: true });
    fs.writeFileSync(path.join(downloads, 'there-before.pdf'), '%PDF-1.4\n');
    // The first scans see the folder as it is: nothing in it is new.
    await sleep(4500);
    assert.equal(notices(program).length, 0);
    const pdf = path.join(downloads, 'Fattura 12.pdf');
    fs.writeFileSync(pdf, '%PDF-1.4\n');
    await sleep(2200);
    fs.appendFileSync(pdf, '1 0 obj\n<< /Type /Catalog >>\nendobj\n%%EOF\n');
    await waitFor(() => notices(program).length > 0, { timeout: 15000, what: 'the pdf-received window' });
    await sleep(4500);
    assert.equal(notices(program).length, 1);
  } finally {
    await program.stop();
  }
});

test('installed under a prefix the program writes its autostart entry; from the build tree it does not', async () => {
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-prefix-'));
  try {
    execFileSync('cmake', ['--install', path.dirname(ZANFO_BINARY), '--prefix', prefix], { stdio: 'ignore' });
    const exe = path.join(prefix, 'bin/zanfo-pdf');
    const entry = fs.readFileSync(path.join(prefix, 'share/applications', `${APP_ID}.desktop`), 'utf8');
    assert.match(entry, new RegExp(`^Exec="${exe.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}" %F$`, 'm'));
    assert.match(entry, /^MimeType=application\/pdf;$/m);
    const link = fs.readFileSync(path.join(prefix, 'share/applications', `${APP_ID}.link.desktop`), 'utf8');
    assert.match(link, /^MimeType=x-scheme-handler\/zanfo-pdf;$/m);
    assert.ok(fs.existsSync(path.join(prefix, 'lib/zanfo-pdf/libzanfo-gtk.so')));
    assert.ok(fs.existsSync(path.join(prefix, 'lib/zanfo-pdf/web-extensions/libzanfo-web-extension.so')));

    const env = { XDG_DATA_HOME: path.join(prefix, 'share') };
    const installed = await startProgram({ binary: exe, args: ['--background'], env });
    let took;
    try {
      const file = path.join(installed.dirs.config, 'autostart', `${APP_ID}.avviso.desktop`);
      const start = Date.now();
      await waitFor(() => fs.existsSync(file), { timeout: 20000, what: 'the autostart entry' });
      took = Date.now() - start;
      const text = fs.readFileSync(file, 'utf8');
      const real = fs.realpathSync(exe);
      assert.match(text, /^\[Desktop Entry\]\n/);
      assert.ok(text.includes(`\nExec=${real} --background\n`), text);
    } finally {
      await installed.stop();
    }

    const built = await startProgram({ args: ['--background'], env });
    try {
      await sleep(Math.max(4000, 3 * took));
      assert.equal(fs.existsSync(path.join(built.dirs.config, 'autostart')), false);
    } finally {
      await built.stop();
    }
  } finally {
    fs.rmSync(prefix, { recursive: true, force: true });
  }
});
