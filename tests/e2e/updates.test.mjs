// The application update on Linux: the Debian package `make package` builds
// (CPack), served with last_linux.txt by a release server on 127.0.0.1; the
// editor page's update card downloads it into the user's folder and hands it
// to xdg-open (a fake first on PATH records what it was given). A package
// address whose redirect leaves the host is refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startFixtureServer, startProgram, waitFor, ZANFO_BINARY } from './lib/harness.mjs';

const BUILD_DIR = path.dirname(ZANFO_BINARY);
const RELEASE_PATH = '/setup-packages/zanfo-veverid/last_linux.txt';

let work;
let deb;
before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-e2e-update-'));
  execFileSync('cpack', ['--config', path.join(BUILD_DIR, 'CPackConfig.cmake'), '-B', path.join(work, 'package')], {
    stdio: 'pipe',
    timeout: 600000
  });
  const name = fs.readdirSync(path.join(work, 'package')).find((f) => f.endsWith('.deb'));
  assert.ok(name, 'cpack made a .deb');
  deb = path.join(work, 'package', name);
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

test('make package builds a Debian package of the installed files with Debian dependencies', () => {
  const info = execFileSync('dpkg-deb', ['--field', deb, 'Package', 'Version', 'Architecture', 'Depends'], {
    encoding: 'utf8'
  });
  assert.match(info, /^Package: zanfo-pdf$/m);
  assert.match(info, /^Version: \d+\.\d+\.\d+$/m);
  assert.match(info, /^Architecture: amd64$/m);
  for (const dep of ['libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libcurl4', 'libidn2-0', 'xdg-utils', 'poppler-utils'])
    assert.match(info, new RegExp(`Depends:.*\\b${dep.replace(/[.+]/g, '\\$&')}\\b`), info);
  const files = execFileSync('dpkg-deb', ['--contents', deb], { encoding: 'utf8' });
  for (const f of [
    './usr/lib/zanfo-pdf/zanfo-pdf',
    './usr/lib/zanfo-pdf/libzanfo-gtk.so',
    './usr/lib/zanfo-pdf/web-extensions/libzanfo-web-extension.so',
    './usr/bin/zanfo-pdf -> ../lib/zanfo-pdf/zanfo-pdf',
    './usr/share/applications/com.zanfo.pdf.desktop'
  ])
    assert.ok(files.includes(f), `${f} in\n${files}`);
  const unpacked = path.join(work, 'unpacked');
  execFileSync('dpkg-deb', ['--extract', deb, unpacked]);
  const entry = fs.readFileSync(path.join(unpacked, 'usr/share/applications/com.zanfo.pdf.desktop'), 'utf8');
  assert.match(entry, /^Exec="\/usr\/bin\/zanfo-pdf" %F$/m);
});

// Answers the release file of each round in turn (the start-up check, then
// "check now"), the package, and the redirects.
async function startReleaseServer() {
  const rounds = [];
  let served = 0;
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === RELEASE_PATH) {
      const text = rounds[Math.min(served, rounds.length - 1)];
      served++;
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      return res.end(text);
    }
    if (url.pathname === '/setup-packages/zanfo-pdf_99.0.0_amd64.deb') {
      res.writeHead(200, { 'Content-Type': 'application/vnd.debian.binary-package' });
      return res.end(fs.readFileSync(deb));
    }
    if (url.pathname === '/setup-packages/elsewhere.deb') {
      res.writeHead(302, { Location: `http://localhost:${server.address().port}/setup-packages/zanfo-pdf_99.0.0_amd64.deb` });
      return res.end();
    }
    res.writeHead(404);
    res.end();
  });
  server.listen(0, '127.0.0.1');
  await new Promise((r) => server.once('listening', r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, rounds, requests, close: () => new Promise((r) => server.close(r)) };
}

// The user's click on the update card, and what the card says then.
const PAGE = `
(async () => {
  const f = window.zanfoFixture;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  let card;
  while (!(card = document.getElementById('zanfo-app-update'))) await sleep(100);
  const title = card.children[0].children[1].textContent;
  [...card.querySelectorAll('button')].find((b) => b.textContent === 'Download and install').click();
  const message = card.children[1];
  while (/^Downloading/.test(message.textContent)) await sleep(100);
  f.report('installed', { title, message: message.textContent });
})();`;

test('the offer downloads the package into the user folder and xdg-open gets it; a redirect off the host is refused', { timeout: 240000 }, async () => {
  const releases = await startReleaseServer();
  const editor = await startFixtureServer();
  editor.setPageScript(PAGE);
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const log = path.join(work, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$@" >> "$ZANFO_FAKE_OPEN_LOG"\n', { mode: 0o755 });
  // Each start checks once, taking the next release file.
  releases.rounds.push(
    `version=99.0.0\nurl=${releases.origin}/setup-packages/zanfo-pdf_99.0.0_amd64.deb\nbuild=7\n`,
    `version=99.0.1\nurl=${releases.origin}/setup-packages/elsewhere.deb\n`
  );
  const start = () =>
    startProgram({
      env: {
        ZANFO_EDITOR: 'dev',
        ZANFO_EDITOR_DEV_ORIGIN: editor.origin,
        ZANFO_LANG: 'en',
        ZANFO_UPDATE_TEST: '1',
        ZANFO_UPDATE_URL: releases.origin + RELEASE_PATH,
        ZANFO_FAKE_OPEN_LOG: log,
        PATH: `${bin}:${process.env.PATH}`
      }
    });
  const installed = async (program) => {
    editor.reports.length = 0;
    try {
      return (await editor.waitForReport((r) => r.kind === 'installed', { timeout: 90000 })).data;
    } catch (e) {
      e.message += `\nstderr:\n${program.stderrLines.join('\n').slice(-3000)}`;
      throw e;
    }
  };
  try {
    let program = await start();
    try {
      const first = await installed(program);
      assert.equal(first.title, 'Zanfo PDF Editor 99.0.0 is available');
      assert.equal(
        first.message,
        'Update downloaded: the package opens in your software installer. Install it, then quit Zanfo and reopen it.'
      );
      const downloaded = path.join(program.dirs.tmp, 'ZanfoPDF-update', 'zanfo-pdf_99.0.0_amd64.deb');
      await waitFor(() => fs.existsSync(log), { timeout: 10000, what: 'the fake xdg-open' });
      assert.deepEqual(fs.readFileSync(log, 'utf8').trim().split('\n'), [downloaded]);
      assert.ok(fs.readFileSync(downloaded).equals(fs.readFileSync(deb)), 'the package as served');
      assert.equal(fs.statSync(path.dirname(downloaded)).mode & 0o777, 0o700);
      assert.ok(releases.requests.some((u) => u.startsWith(RELEASE_PATH + '?t=')));
    } finally {
      await program.stop();
    }
    program = await start();
    try {
      const second = await installed(program);
      assert.equal(second.message, 'Update failed: indirizzo del pacchetto non ammesso');
      assert.equal(fs.readFileSync(log, 'utf8').trim().split('\n').length, 1, 'nothing more opened');
      assert.ok(!releases.requests.some((u) => u.includes('localhost')));
      assert.ok(!fs.existsSync(path.join(program.dirs.tmp, 'ZanfoPDF-update', 'elsewhere.deb')));
    } finally {
      await program.stop();
    }
  } finally {
    await editor.close();
    await releases.close();
  }
});
