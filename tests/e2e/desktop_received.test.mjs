// The program on a desktop under Xvfb: a PDF arriving in the watched folder
// opens the notice window; installed under a prefix it starts at login and
// counts as a possible default PDF application, while from the build tree
// it writes no autostart entry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { startProgram, waitFor, ZANFO_BINARY } from './lib/harness.mjs';

const APP_ID = 'com.zanfo.pdf';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const notices = (program) => program.viewableWindows().filter((w) => w.width === 380 && w.height === 148);

// The scans of a folder, seen as the folder's openings for reading
// (inotify): scanned(n) resolves once n scans ended since the watch began.
async function watchScans(folder) {
  const child = spawn('inotifywait', ['-m', '-e', 'close_nowrite', '--format', '%e|%f', folder], {
    stdio: ['ignore', 'pipe', 'pipe']
  });
  let count = 0;
  const waiters = new Set();
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const [events, name] = line.split('|');
    if (name !== '' || !events.includes('ISDIR')) return;
    count += 1;
    for (const w of waiters) w();
  });
  await new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => /Watches established/.test(d) && resolve());
    child.on('exit', (code) => reject(new Error(`inotifywait ended (${code})`)));
  });
  return {
    get count() {
      return count;
    },
    scanned(n) {
      return waitFor(() => count >= n, { what: `${n} scans of ${folder}` });
    },
    stop: () => child.kill()
  };
}

test('started with --background, a PDF written in two steps into Downloads opens the notice once', async () => {
  let scans;
  const program = await startProgram({
    args: ['--background'],
    prepare: async (dirs) => {
      const downloads = path.join(dirs.home, 'Downloads');
      fs.mkdirSync(downloads, { recursive: true });
      fs.writeFileSync(path.join(downloads, 'there-before.pdf'), '%PDF-1.4\n');
      scans = await watchScans(downloads);
    }
  });
  try {
    const downloads = path.join(program.home, 'Downloads');
    // The first scans see the folder as it is: nothing in it is new (a PDF
    // taken for new would have its notice open at the second, before the
    // third ends).
    await scans.scanned(3);
    assert.equal(notices(program).length, 0);
    const pdf = path.join(downloads, 'Fattura 12.pdf');
    fs.writeFileSync(pdf, '%PDF-1.4\n');
    // A scan sees it at this size, which then changes.
    await scans.scanned(scans.count + 1);
    fs.appendFileSync(pdf, '1 0 obj\n<< /Type /Catalog >>\nendobj\n%%EOF\n');
    await waitFor(() => notices(program).length > 0, { what: 'the pdf-received window' });
    // Later scans find nothing new.
    await scans.scanned(scans.count + 2);
    assert.equal(notices(program).length, 1);
  } finally {
    scans?.stop();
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
      await waitFor(() => fs.existsSync(file), { what: 'the autostart entry' });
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
