// The editor's loads through the program's loopback proxy, under Xvfb: the
// fixture editor loads through it with its cookies, and a download from the
// page lands in the Downloads folder with a free name and a notice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { FIXTURE_EDITOR_DIR, startFixtureServer, startProgram } from './lib/harness.mjs';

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
    const again = await server.waitForReport((r) => r.kind === 'again', { timeout: 40000 });
    assert.match(again.data, /visit=1/);
    // The page's load went through the program as a main document.
    await program.waitForStderr(new RegExp(`\\[https\\] GET ${server.origin}/editor\\S* main=true`), { timeout: 5000 });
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
    const notice = (await server.waitForReport((r) => r.kind === 'notice', { timeout: 40000 })).data;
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
