// The live channel end to end: the official MCP SDK client drives
// `zanfo-pdf --mcp` under Xvfb; pdf_show finds no desktop program, so the MCP
// process starts one (the same executable, on the same screen), which opens
// the working copy in an editor window of the fixture editor with its live
// page script. The later tools act in that window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { TestClient, taggedProcesses, signalAll } from './lib/mcp_pipe.mjs';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startFixtureServer, freshEnvironment, startXvfb, FIXTURE_EDITOR_DIR, ZANFO_BINARY } from './lib/harness.mjs';

const APP_ID = 'com.zanfo.pdf';
const PDF = Buffer.from(
  '%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >> endobj\n' +
    '3 0 obj << /Type /Page /Parent 2 0 R >> endobj\n4 0 obj << /Type /Page /Parent 2 0 R >> endobj\n%%EOF\n',
  'latin1'
);
const text = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

test('the assistant shows a working copy, reads and changes it in the window, and duplicates it; a stopped program is given up on', { timeout: 600000 }, async () => {
  const server = await startFixtureServer();
  const live = fs.readFileSync(path.join(FIXTURE_EDITOR_DIR, 'live_fixture.js'), 'utf8');
  server.setPageScript(live);
  const tag = `live-${process.pid}-${Date.now()}`;
  const fresh = freshEnvironment({ ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin, ZANFO_E2E_TAG: tag });
  const T = path.join(fresh.dirs.base, 'files');
  fs.mkdirSync(T, { recursive: true });
  const doc = path.join(T, 'Relazione è.pdf');
  fs.writeFileSync(doc, PDF);
  const settings = path.join(fresh.dirs.data, APP_ID, 'mcp', 'settings.json');
  fs.mkdirSync(path.dirname(settings), { recursive: true });
  fs.writeFileSync(settings, JSON.stringify({ enabled: true, folders: [T] }, null, 2));

  // A screen that does not start leaves no server behind, which would keep
  // this process from ending.
  const x = await startXvfb({ dir: fresh.dirs.base }).catch(async (e) => {
    await server.close();
    fresh.cleanup();
    throw e;
  });
  const transport = new StdioClientTransport({
    command: ZANFO_BINARY,
    args: ['--mcp'],
    env: { ...fresh.env, ...x.env },
    stderr: 'pipe'
  });
  let stderr = '';
  transport.stderr?.on('data', (d) => (stderr += d));
  const client = new TestClient({ name: 'e2e-live', version: '1.0.0' }, { capabilities: {} });
  try {
    await client.connect(transport);

    // Nobody listens yet: current has no document and starts nothing.
    const none = await client.callTool({ name: 'pdf_current_document', arguments: {} });
    assert.equal(none.isError, true);
    assert.equal(text(none), 'Zanfo is not open, so there is no current document. Ask the user to open the document in Zanfo.');
    assert.deepEqual(taggedProcesses(tag).filter((p) => fs.readFileSync(`/proc/${p}/cmdline`, 'latin1').includes('Relazione')), []);

    const copy = path.join(T, 'Relazione è (Zanfo).pdf');
    const shown = await client.callTool({ name: 'pdf_show', arguments: { path: doc, page: 2 } }, undefined, { timeout: 200000 });
    assert.equal(shown.isError, false, text(shown));
    assert.deepEqual(shown.structuredContent, { created: true, workingCopy: copy });
    assert.equal(text(shown).split('\n')[0], `${copy} is open in an Zanfo window.`);
    assert.deepEqual(fs.readFileSync(copy), PDF);
    const opened = await server.waitForReport((r) => r.kind === 'live-document');
    assert.equal(opened.data.path, copy);

    // The window's socket is the user's alone.
    const socket = path.join(fresh.dirs.runtime, `zanfo-mcp-${(process.env.USER || '').replace(/[^A-Za-z0-9_-]/g, '').slice(0, 18)}.sock`);
    assert.equal(fs.statSync(socket).mode & 0o777, 0o600);

    const current = await client.callTool({ name: 'pdf_current_document', arguments: {} });
    assert.equal(current.isError, false, text(current));
    assert.deepEqual(current.structuredContent, { name: 'Relazione è (Zanfo).pdf', onDisk: true, pageCount: 2 });
    assert.equal(text(current).split('\n')[0], 'The document open in Zanfo is "Relazione è (Zanfo).pdf": 2 pages.');

    const annotated = await client.callTool({
      name: 'pdf_annotate',
      arguments: { path: copy, show: true, annotations: [{ page: 1, type: 'note', text: 'Ciao' }] }
    });
    assert.equal(annotated.isError, false, text(annotated));
    assert.match(text(annotated), /^Done in the Zanfo window/);
    // The page's reports travel on their own requests, after the answers.
    await server.waitForReport((r) => r.kind === 'live-run' && r.data.op === 'annotate');
    const run = server.reports.filter((r) => r.kind === 'live-run').map((r) => r.data.op);
    assert.deepEqual(run, ['info', 'annotate']);

    // The copy holds the change the window has not saved yet.
    const dup = await client.callTool({ name: 'pdf_duplicate_current', arguments: { name: 'Copia è' } });
    assert.equal(dup.isError, false, text(dup));
    const made = path.join(fresh.dirs.home, 'Documents', 'Zanfo MCP', 'Copia è.pdf');
    assert.equal(dup.structuredContent.path, made);
    assert.equal(fs.readFileSync(made, 'latin1'), PDF.toString('latin1') + '% note 1\n');
    assert.deepEqual(fs.readFileSync(copy), PDF);

    // A stopped desktop program takes connections and never answers: both
    // calls fail within the editor wait and its margin; once it goes on, the
    // next call works.
    const desktop = taggedProcesses(tag).filter((p) => {
      try {
        const argv = fs.readFileSync(`/proc/${p}/cmdline`, 'latin1').split('\0');
        return fs.readlinkSync(`/proc/${p}/exe`) === fs.realpathSync(ZANFO_BINARY) && !argv.some((a) => a.startsWith('--mcp'));
      } catch {
        return false;
      }
    });
    assert.equal(desktop.length, 1);
    process.kill(desktop[0], 'SIGSTOP');
    const t0 = Date.now();
    const stalled = await Promise.all([
      client.callTool({ name: 'pdf_current_document', arguments: {} }, undefined, { timeout: 200000 }),
      client.callTool({ name: 'pdf_show', arguments: { path: copy } }, undefined, { timeout: 200000 })
    ]);
    const waited = Date.now() - t0;
    process.kill(desktop[0], 'SIGCONT');
    for (const r of stalled) {
      assert.equal(r.isError, true);
      assert.equal(text(r), 'Zanfo PDF did not answer.');
    }
    assert.ok(waited < 150000, `answered after ${waited} ms`);
    const again = await client.callTool({ name: 'pdf_current_document', arguments: {} });
    assert.equal(again.isError, false, text(again));
  } catch (e) {
    e.message += `\nstderr:\n${stderr.slice(-4000)}\nreports:\n${JSON.stringify(server.reports).slice(0, 3000)}`;
    throw e;
  } finally {
    await client.close().catch(() => {});
    signalAll(taggedProcesses(tag), 'SIGTERM');
    await new Promise((r) => setTimeout(r, 500));
    signalAll(taggedProcesses(tag));
    await x.stop();
    await server.close();
    fresh.cleanup();
  }
});
