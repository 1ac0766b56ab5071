// The MCP server at its limits: page answers too large for an answer line
// or for the engine's frames, an engine that stops answering, a page whose
// script keeps it busy, the end of a session by a signal, and an engine that
// cannot start. Every call gets an answer and the next call works.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withMcp, tinyPdf, descendants, signalAll, APP_ID } from './lib/mcp_pipe.mjs';
import { freshEnvironment, HANG, ZANFO_BINARY } from './lib/harness.mjs';

const engineProcess = (pid) => descendants(pid).find((p) => p.cmdline.includes('--mcp-engine'))?.pid;

const traceOf = (program) => {
  const file = path.join(program.dirs.data, APP_ID, 'mcp', 'trace.jsonl');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
};

// pdf_info on a two-page PDF answers, as after every limit below.
function infoWorks(client, file) {
  return async (what) => {
    const r = await client.callTool({ name: 'pdf_info', arguments: { path: file } });
    assert.notEqual(r.isError, true, `${what}: ${JSON.stringify(r)}`);
    assert.match(r.content[0].text, /^2 pages\./, what);
  };
}

test('answers too large for an answer line or for a frame fail at once, and the next call works', { timeout: 600000 }, async () => {
  await withMcp(
    async ({ client, docs }) => {
      const a = path.join(docs, 'a.pdf');
      fs.writeFileSync(a, tinyPdf(2, 'x'));
      const works = infoWorks(client, a);
      await works('first call');

      // A text of 70 MiB reaches the session, whose answer line could not hold it.
      const text = await client.callTool({ name: 'pdf_get_text', arguments: { path: a } });
      assert.equal(text.isError, true, JSON.stringify(text).slice(0, 500));
      assert.match(
        text.content[0].text,
        /^The answer of pdf_get_text would be [\d,]+ bytes, more than the 8,388,608 bytes \(8 MiB\) one MCP answer may hold, so it was not sent\. Ask for less at a time: fewer pages/
      );
      await works('after the long text');

      // An output of 600 MiB is more than one frame carries: nothing is written.
      const out = path.join(docs, 'big.png');
      const big = await client.callTool({ name: 'pdf_render_page', arguments: { path: a, page: 1, output_path: out } });
      assert.equal(big.isError, true, JSON.stringify(big).slice(0, 500));
      assert.match(
        big.content[0].text,
        /^The editor's output "png" is 629,145,600 bytes, more than the 536,870,912 bytes \(512 MiB\) one answer of the editor may carry\./
      );
      assert.ok(!fs.existsSync(out));
      await works('after the large output');
    },
    { options: { textBytes: 70 << 20, renderBytes: 600 << 20 } }
  );
});

// getText reports that it runs, then keeps the page's main thread busy for
// args-independent `BUSY_MS`; info answers at once.
const BUSY_MS = 150000;
const BUSY_TEXT = `
(function () {
  var ops = window.__ZANFO_MCP__;
  ops.getText = async function (args, io) {
    await io.readInput(args.input);
    window.zanfoFixture.report('busy', null);
    await new Promise(function (r) { setTimeout(r, 300); });
    var end = Date.now() + ${BUSY_MS};
    while (Date.now() < end) {}
    return { pages: [] };
  };
})();
`;

test('an engine stopped during a call is replaced: the call fails and the next one works', { timeout: 300000 }, async () => {
  await withMcp(
    async ({ server, program, client, docs }) => {
      await server.waitForReport((r) => r.kind === 'mcp');
      const a = path.join(docs, 'a.pdf');
      fs.writeFileSync(a, tinyPdf(2, 'x'));
      const works = infoWorks(client, a);
      await works('first call');
      const engine = engineProcess(program.pid);
      assert.ok(engine, 'no engine process');

      const t0 = Date.now();
      const held = client.callTool({ name: 'pdf_text_blocks', arguments: { path: a } });
      await server.waitForReport((r) => r.kind === 'held' && r.time >= t0);
      signalAll([engine], 'SIGSTOP');
      const failed = await held;
      assert.equal(failed.isError, true, JSON.stringify(failed));
      assert.match(failed.content[0].text, /^The Zanfo editor's process stopped answering for more than 10 seconds, so it was stopped and is being started again\. Try the call again\./);
      await works('after the replacement');
      assert.notEqual(engineProcess(program.pid), engine);
    },
    {
      after: `
(function () {
  var ops = window.__ZANFO_MCP__;
  var run = ops.textBlocks;
  ops.textBlocks = async function (args, io) {
    await io.readInput(args.input);
    window.zanfoFixture.report('held', null);
    return new Promise(function (r) { setTimeout(r, 60000); }).then(function () { return run(args, io); });
  };
})();
`
    }
  );
});

test('a page kept busy past the limit is replaced: the call fails and the next one works', { timeout: 300000 }, async () => {
  await withMcp(
    async ({ server, client, docs }) => {
      await server.waitForReport((r) => r.kind === 'mcp');
      const a = path.join(docs, 'a.pdf');
      fs.writeFileSync(a, tinyPdf(2, 'x'));
      const works = infoWorks(client, a);
      await works('first call');
      const failed = await client.callTool({ name: 'pdf_get_text', arguments: { path: a } });
      assert.equal(failed.isError, true, JSON.stringify(failed));
      assert.match(failed.content[0].text, /^The Zanfo editor page ran no script for more than 3 seconds \(a script kept it busy\)/);
      await works('after the replacement');
    },
    { after: BUSY_TEXT, env: { ZANFO_TEST_MCP_PAGE_BUSY_MS: '3000' } }
  );
});

test('cancelling the call of a busy page lets the calls behind it run', { timeout: 300000 }, async () => {
  await withMcp(
    async ({ server, client, docs }) => {
      await server.waitForReport((r) => r.kind === 'mcp');
      const a = path.join(docs, 'a.pdf');
      fs.writeFileSync(a, tinyPdf(2, 'x'));
      await infoWorks(client, a)('first call');
      const t0 = Date.now();
      const abort = new AbortController();
      const busy = client.callTool({ name: 'pdf_get_text', arguments: { path: a } }, undefined, { signal: abort.signal });
      busy.catch(() => {});
      await server.waitForReport((r) => r.kind === 'busy' && r.time >= t0);
      // Behind it: waits for the operation lock, then for a page that answers.
      const behind = client.callTool({ name: 'pdf_info', arguments: { path: a } });
      await new Promise((r) => setTimeout(r, 1500));
      abort.abort();
      // Long before the page's own limit (120 s, more than the client waits).
      const r = await behind;
      assert.notEqual(r.isError, true, JSON.stringify(r));
      assert.match(r.content[0].text, /^2 pages\./);
    },
    { after: BUSY_TEXT }
  );
});

test('SIGTERM ends the session with its end record', { timeout: 180000 }, async () => {
  await withMcp(async ({ program, client, docs }) => {
    const a = path.join(docs, 'a.pdf');
    fs.writeFileSync(a, tinyPdf(2, 'x'));
    await infoWorks(client, a)('first call');
    process.kill(program.pid, 'SIGTERM');
    assert.deepEqual(await program.waitForExit(), { code: 0, signal: null });
    const records = traceOf(program);
    assert.deepEqual(
      records.filter((r) => r.kind === 'session').map((r) => r.event),
      ['start', 'end']
    );
    assert.equal(records.at(-1).kind, 'session');
    assert.equal(records.at(-1).event, 'end');
  });
});

test('an engine that cannot start: every request is answered with the cause, then the session ends', { timeout: 180000 }, async () => {
  // No display at all: the session starts, its engine cannot.
  const fresh = freshEnvironment({ ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: 'http://127.0.0.1:9' });
  delete fresh.env.DISPLAY;
  delete fresh.env.WAYLAND_DISPLAY;
  const docs = path.join(fresh.dirs.base, 'docs');
  fs.mkdirSync(docs);
  fs.writeFileSync(path.join(docs, 'a.pdf'), tinyPdf(2, 'x'));
  const settings = path.join(fresh.dirs.data, APP_ID, 'mcp', 'settings.json');
  fs.mkdirSync(path.dirname(settings), { recursive: true });
  fs.writeFileSync(settings, JSON.stringify({ enabled: true, folders: [] }));
  const child = spawn(ZANFO_BINARY, ['--mcp', '--root', docs], { env: fresh.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  child.stdin.on('error', () => {});
  const send = (msg) => child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...msg }) + '\n');
  try {
    send({ id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
    send({ method: 'notifications/initialized' });
    send({ id: 2, method: 'tools/list' });
    send({ id: 3, method: 'tools/call', params: { name: 'pdf_info', arguments: { path: path.join(docs, 'a.pdf') } } });
    let timer;
    const end = await Promise.race([
      exited,
      new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`no end in ${HANG} ms\n${stdout}\n${stderr}`)), HANG)))
    ]).finally(() => clearTimeout(timer));
    assert.deepEqual(end, { code: 1, signal: null }, stderr);
    const answers = stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const by = (id) => answers.find((m) => m.id === id);
    assert.ok(by(1)?.result, stdout);
    const cause = /^Zanfo PDF cannot start its editor: no display: neither DISPLAY nor WAYLAND_DISPLAY is set/;
    assert.match(by(2)?.error?.message ?? '', cause, stdout);
    assert.equal(by(3)?.result?.isError, true, stdout);
    assert.match(by(3).result.content[0].text, cause);
    const trace = fs
      .readFileSync(path.join(fresh.dirs.data, APP_ID, 'mcp', 'trace.jsonl'), 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l));
    assert.deepEqual(trace.at(-1), { ...trace.at(-1), kind: 'session', event: 'end' });
  } finally {
    child.kill('SIGKILL');
    await exited;
    fresh.cleanup();
  }
});
