// The live channel at its edges, with the real desktop program under Xvfb
// and several sessions of the official SDK client: sessions that show one
// new document at once, connections to the socket that never speak, and an
// assistant that shows document after document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { TestClient, taggedProcesses, signalAll } from './lib/mcp_pipe.mjs';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startFixtureServer, freshEnvironment, startXvfb, waitFor, FIXTURE_EDITOR_DIR, ZANFO_BINARY } from './lib/harness.mjs';

const APP_ID = 'com.zanfo.pdf';
const PDF = Buffer.from(
  '%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n' +
    '3 0 obj << /Type /Page /Parent 2 0 R >> endobj\n%%EOF\n',
  'latin1'
);
const BUSY = "Zanfo PDF is busy with other assistants' requests; try again.";
const WINDOW_LIMIT = 8;
const text = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

test('sessions share the copy and window of one document, silent connections give way, and the assistant\'s windows stay bounded', { timeout: 900000 }, async () => {
  const server = await startFixtureServer();
  server.setPageScript(fs.readFileSync(path.join(FIXTURE_EDITOR_DIR, 'live_fixture.js'), 'utf8'));
  const tag = `live-limits-${process.pid}-${Date.now()}`;
  const fresh = freshEnvironment({ ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin, ZANFO_E2E_TAG: tag, ZANFO_LANG: 'en' });
  const T = path.join(fresh.dirs.base, 'files');
  fs.mkdirSync(T, { recursive: true });
  const doc = (name) => {
    const p = path.join(T, `${name}.pdf`);
    fs.writeFileSync(p, PDF);
    return p;
  };
  const settings = path.join(fresh.dirs.data, APP_ID, 'mcp', 'settings.json');
  fs.mkdirSync(path.dirname(settings), { recursive: true });
  fs.writeFileSync(settings, JSON.stringify({ enabled: true, folders: [T] }, null, 2));

  const x = await startXvfb({ dir: fresh.dirs.base });
  const xenv = { ...process.env, ...x.env };
  // The editor windows mapped on the screen (the hidden one of a session is never mapped).
  const editorWindows = () => {
    const quiet = { env: xenv, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] };
    const tree = execFileSync('xwininfo', ['-root', '-children'], quiet);
    return [...tree.matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)"/gm)]
      .filter((m) => m[2].startsWith('Zanfo PDF'))
      .filter((m) => {
        try {
          return /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', m[1]], quiet));
        } catch {
          return false;
        }
      })
      .map((m) => m[2]);
  };
  let stderr = '';
  const clients = [];
  const session = async (name) => {
    const transport = new StdioClientTransport({ command: ZANFO_BINARY, args: ['--mcp'], env: { ...fresh.env, ...x.env }, stderr: 'pipe' });
    transport.stderr?.on('data', (d) => (stderr += d));
    const client = new TestClient({ name, version: '1.0.0' }, { capabilities: {} });
    await client.connect(transport);
    clients.push(client);
    return client;
  };
  const show = (client, p) => client.callTool({ name: 'pdf_show', arguments: { path: p } }, undefined, { timeout: 200000 });
  const idle = [];
  try {
    // The first show starts the desktop program.
    const first = await session('first');
    const warm = await show(first, doc('warm'));
    assert.equal(warm.isError, false, text(warm));

    // Three sessions show one new document at the same moment: one copy, one window.
    const others = await Promise.all(['second', 'third', 'fourth'].map(session));
    const same = doc('same');
    const shown = await Promise.all(others.map((c) => show(c, same)));
    for (const r of shown) assert.equal(r.isError, false, text(r));
    assert.deepEqual(shown.map((r) => r.structuredContent.workingCopy), Array(3).fill(path.join(T, 'same (Zanfo).pdf')));
    assert.equal(shown.filter((r) => r.structuredContent.created).length, 1);
    assert.deepEqual(fs.readdirSync(T).filter((n) => n.startsWith('same')).sort(), ['same (Zanfo).pdf', 'same.pdf']);
    await waitFor(() => editorWindows().length === 2, { timeout: 20000, what: 'two editor windows' }).catch(() => {});
    assert.equal(editorWindows().length, 2, JSON.stringify(editorWindows()));

    // 32 connections that never send a request: the next call hears that the
    // program is busy (or is answered) within 10 s; once they are gone, calls work.
    const socket = path.join(fresh.dirs.runtime, `zanfo-mcp-${(process.env.USER || '').replace(/[^A-Za-z0-9_-]/g, '').slice(0, 18)}.sock`);
    for (let i = 0; i < 32; i++) {
      const c = net.connect(socket);
      c.on('error', () => {});
      await new Promise((resolve) => c.once('connect', resolve));
      idle.push(c);
    }
    const t0 = Date.now();
    const crowded = await first.callTool({ name: 'pdf_current_document', arguments: {} });
    const waited = Date.now() - t0;
    assert.ok(waited < 10000, `answered after ${waited} ms`);
    if (crowded.isError) assert.equal(text(crowded), BUSY);
    for (const c of idle) c.destroy();
    const after = await first.callTool({ name: 'pdf_current_document', arguments: {} });
    assert.equal(after.isError, false, text(after));

    // Twenty documents one after another: the windows opened for the
    // assistant stay within the limit.
    let most = 0;
    for (let i = 0; i < 20; i++) {
      const r = await show(first, doc(`many-${i}`));
      assert.equal(r.isError, false, `${i}: ${text(r)}`);
      most = Math.max(most, editorWindows().length);
    }
    await waitFor(() => editorWindows().length <= WINDOW_LIMIT, { timeout: 20000, what: 'closed windows' }).catch(() => {});
    const windows = editorWindows();
    assert.ok(windows.length <= WINDOW_LIMIT, JSON.stringify(windows));
    assert.ok(most <= WINDOW_LIMIT + 1, `at most ${most} windows at once`);
    // The last one shown is among them and answers.
    const current = await first.callTool({ name: 'pdf_current_document', arguments: {} });
    assert.equal(current.isError, false, text(current));
    assert.match(text(current), /"many-19 \(Zanfo\)\.pdf"/);
  } catch (e) {
    e.message += `\nstderr:\n${stderr.slice(-4000)}`;
    throw e;
  } finally {
    for (const c of idle) c.destroy();
    await Promise.all(clients.map((c) => c.close().catch(() => {})));
    signalAll(taggedProcesses(tag), 'SIGTERM');
    await new Promise((r) => setTimeout(r, 500));
    signalAll(taggedProcesses(tag));
    await x.stop();
    await server.close();
    fresh.cleanup();
  }
});
