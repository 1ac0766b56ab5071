// The MCP session byte for byte: raw JSON-RPC lines on the program's standard
// input and output (no SDK), with the headless backend: revisions, the start
// phase, the _meta rule and a malformed-input suite.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { freshEnvironment, waitFor, HANG, ZANFO_BINARY } from './lib/harness.mjs';

const APP_ID = 'com.zanfo.pdf';
const V = 'io.modelcontextprotocol/protocolVersion';
const C = 'io.modelcontextprotocol/clientCapabilities';
const SUPPORTED = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25', '2026-07-28'];

// The program with raw pipes; every line it writes is kept.
function startRaw({ enabled = true, setup = () => [] } = {}) {
  const fresh = freshEnvironment({ ZANFO_BACKEND: 'headless' });
  const args = setup(fresh);
  const settings = path.join(fresh.dirs.data, APP_ID, 'mcp', 'settings.json');
  fs.mkdirSync(path.dirname(settings), { recursive: true });
  fs.writeFileSync(settings, JSON.stringify({ enabled, folders: [] }));
  const child = spawn(ZANFO_BINARY, ['--mcp', ...args], { env: fresh.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const out = [];
  let partial = '';
  let stderr = '';
  const waiters = new Set();
  child.stdout.on('data', (d) => {
    partial += d.toString('utf8');
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      out.push(partial.slice(0, nl));
      partial = partial.slice(nl + 1);
      for (const w of waiters) w();
    }
  });
  child.stderr.on('data', (d) => (stderr += d));
  child.stdin.on('error', () => {});
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const p = {
    child,
    fresh,
    out,
    get stderr() {
      return stderr;
    },
    get partial() {
      return partial;
    },
    write(line) {
      child.stdin.write(line + '\n');
    },
    send(msg) {
      p.write(JSON.stringify(msg));
    },
    request(id, method, params) {
      p.send(params === undefined ? { jsonrpc: '2.0', id, method } : { jsonrpc: '2.0', id, method, params });
    },
    parsed() {
      return out.map((l) => JSON.parse(l));
    },
    waitLines(n, timeout = HANG) {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (out.length >= n) {
            waiters.delete(check);
            clearTimeout(timer);
            resolve(p.parsed());
          }
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`expected ${n} lines, got ${out.length}:\n${out.join('\n').slice(0, 3000)}\nstderr:\n${stderr}`));
        }, timeout);
        waiters.add(check);
        check();
      });
    },
    async answer(id, timeout = HANG) {
      const end = Date.now() + timeout;
      for (;;) {
        const found = p.parsed().find((m) => m.id === id && !('method' in m));
        if (found) return found;
        if (Date.now() > end) throw new Error(`no answer to ${JSON.stringify(id)}:\n${out.join('\n').slice(0, 3000)}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    async end(timeout = HANG) {
      child.stdin.end();
      let timer;
      const t = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error('no exit')), timeout)));
      try {
        return await Promise.race([exited, t]);
      } finally {
        clearTimeout(timer);
      }
    },
    traceLines() {
      const file = path.join(fresh.dirs.data, APP_ID, 'mcp', 'trace.jsonl');
      if (!fs.existsSync(file)) return [];
      return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    cleanup() {
      try {
        child.kill('SIGKILL');
      } catch {}
      fresh.cleanup();
    }
  };
  return p;
}

async function session(fn, opts) {
  const p = startRaw(opts);
  try {
    await fn(p);
  } catch (e) {
    e.message += `\nstdout:\n${p.out.join('\n').slice(0, 4000)}\nstderr:\n${p.stderr.slice(-3000)}`;
    throw e;
  } finally {
    p.cleanup();
  }
}

const initialize = (version, id = 1) => ({
  jsonrpc: '2.0',
  id,
  method: 'initialize',
  params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '0.1' } }
});

test('initialize answers the negotiated revision', async () => {
  for (const [asked, answered] of [
    ['2025-06-18', '2025-06-18'],
    ['2026-07-28', '2025-11-25'],
    ['2099-01-01', '2025-11-25'],
    ['1999-01-01', '2025-11-25']
  ]) {
    await session(async (p) => {
      p.send(initialize(asked));
      const [a] = await p.waitLines(1);
      assert.equal(a.id, 1);
      assert.equal(a.result.protocolVersion, answered, asked);
      assert.deepEqual(a.result.capabilities, { tools: { listChanged: true } });
      assert.deepEqual(Object.keys(a.result), ['protocolVersion', 'capabilities', 'serverInfo', 'instructions']);
      assert.deepEqual(Object.keys(a.result.serverInfo), ['name', 'title', 'version', 'description', 'websiteUrl']);
      assert.equal(Buffer.byteLength(a.result.instructions), 1723);
      assert.deepEqual(await p.end(), { code: 0, signal: null });
      const trace = p.traceLines();
      assert.deepEqual(trace.map((t) => t.event), ['start', 'end']);
      assert.equal(trace[0].client, 'raw 0.1');
      assert.equal(trace[0].version, '1.1.56');
    });
  }
});

test('ping before initialize, then initialize', async () => {
  await session(async (p) => {
    p.request('a', 'ping');
    p.send(initialize('2025-06-18', 'b'));
    const lines = await p.waitLines(2);
    assert.deepEqual(lines[0], { jsonrpc: '2.0', id: 'a', result: {} });
    assert.equal(lines[1].id, 'b');
    assert.equal(p.out[0], '{"jsonrpc":"2.0","id":"a","result":{}}');
  });
});

test('the _meta rule and unknown revisions before initialize', async () => {
  await session(async (p) => {
    p.request(1, 'tools/list');
    p.request(2, 'tools/list', { _meta: { [V]: '2025-06-18' } });
    p.request(3, 'tools/list', { _meta: { [V]: '2099-01-01', [C]: {} } });
    p.request(4, 'server/discover', { _meta: { [V]: '2026-07-28', [C]: {} } });
    const lines = await p.waitLines(4);
    assert.deepEqual(lines[0].error, {
      code: -32602,
      message:
        'request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities'
    });
    assert.equal(lines[1].error.message,
      'request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities');
    assert.deepEqual(lines[2].error, {
      code: -32022,
      message: 'Unsupported protocol version',
      data: { requested: '2099-01-01', supported: SUPPORTED }
    });
    assert.deepEqual(lines[3].result.supportedVersions, SUPPORTED);
    assert.equal(lines[3].result.resultType, 'complete');
    // Still in the start phase: initialize is accepted.
    p.send(initialize('2025-11-25', 5));
    const a = await p.answer(5);
    assert.equal(a.result.protocolVersion, '2025-11-25');
  });
});

test('a request with a supported inline revision starts a per-request session', async () => {
  await session(async (p) => {
    p.request(1, 'resources/list', { _meta: { [V]: '2026-07-28', [C]: {} } });
    const a = await p.answer(1);
    assert.deepEqual(a.result, { resources: [], resultType: 'complete' });
    p.request(2, 'ping', { _meta: { [V]: '2026-07-28', [C]: {} } });
    assert.deepEqual((await p.answer(2)).error, { code: -32601, message: 'ping' });
    p.request(3, 'ping');
    assert.equal((await p.answer(3)).error.code, -32602);
    assert.deepEqual(await p.end(), { code: 0, signal: null });
    const trace = p.traceLines();
    assert.equal(trace[0].event, 'start');
    assert.equal(trace[0].client, '');
  });
});

test('end of input before any request', async () => {
  await session(async (p) => {
    assert.deepEqual(await p.end(), { code: 0, signal: null });
    assert.match(p.stderr, /^Zanfo MCP: avvio non riuscito: .+\n$/m);
    assert.equal(p.out.length, 0);
    assert.deepEqual(p.traceLines(), []);
  });
});

test('a notification first ends the start', async () => {
  await session(async (p) => {
    p.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    let timer;
    const exit = await Promise.race([
      new Promise((r) => p.child.on('exit', (code, signal) => r({ code, signal }))),
      new Promise((_, reject) => (timer = setTimeout(() => reject(new Error('no exit')), HANG)))
    ]);
    clearTimeout(timer);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.match(p.stderr, /Zanfo MCP: avvio non riuscito: /);
  });
});

test('malformed input is answered and the session goes on', async () => {
  await session(async (p) => {
    p.write('not json at all');
    p.write('{"jsonrpc":"2.0","id":');
    p.write('[{"jsonrpc":"2.0","id":1,"method":"ping"}]');
    p.write('"text"');
    p.send({ jsonrpc: '2.0', id: { x: 1 }, method: 'ping' });
    p.send({ jsonrpc: '2.0', id: null, method: 'ping' });
    p.send({ jsonrpc: '2.0', id: 3, method: 'ping', params: 7 });
    p.send({ jsonrpc: '2.0', id: 4, method: 42 });
    p.write('\r');
    p.send(initialize('2025-06-18', 5));
    const lines = await p.waitLines(8);
    assert.deepEqual(lines.slice(0, 7).map((l) => [l.id, l.error.code]), [
      [null, -32700], [null, -32700], [null, -32600], [null, -32600], [null, -32600], [null, -32600], [3, -32600]
    ]);
    await p.answer(4);
    await p.answer(5);

    // A 10 MB line is read whole; a 20 MB one is skipped without being kept.
    p.send({ jsonrpc: '2.0', id: 6, method: 'ping', params: { pad: 'x'.repeat(10 * 1024 * 1024) } });
    assert.deepEqual((await p.answer(6, 30000)).result, {});
    p.write('{"pad":"' + 'y'.repeat(20 * 1024 * 1024) + '"}');
    p.request(7, 'ping');
    assert.deepEqual((await p.answer(7, 30000)).result, {});
    assert.ok(p.parsed().some((m) => m.id === null && m.error.code === -32700 && /16 MiB/.test(m.error.message)));

    // Wrong types and unknown methods.
    p.request(8, 'no/such/method');
    p.request(9, 'tools/call', {});
    p.request(10, 'tools/call', { name: 'pdf_info', arguments: [1, 2] });
    p.request(11, 'tools/call', { name: 7 });
    p.request(12, 'tools/call', { name: 'pdf_info', arguments: { path: 12 } });
    p.request(13, 'tools/call', { name: 'pdf_render_page', arguments: { path: '/x.pdf', page: '1', dpi: 'hi' } });
    p.request(14, 'ping', []);
    assert.deepEqual((await p.answer(8)).error, { code: -32601, message: 'no/such/method' });
    assert.equal((await p.answer(9)).error.code, -32602);
    assert.equal((await p.answer(10)).error.code, -32602);
    assert.equal((await p.answer(11)).error.code, -32602);
    const r12 = await p.answer(12);
    assert.equal(r12.result.isError, true);
    assert.deepEqual(r12.result.content, [{ type: 'text', text: 'Missing argument "path".' }]);
    const r13 = await p.answer(13);
    assert.equal(r13.result.isError, true);
    assert.match(r13.result.content[0].text, /^File not found: "\/x.pdf"/);
    assert.equal((await p.answer(14)).error.code, -32602);

    // A lone surrogate escape (a cut emoji) is read as U+FFFD: the call keeps its id.
    p.write('{"jsonrpc":"2.0","id":"sur","method":"tools/call","params":{"name":"pdf_info","arguments":{"path":"/r/a\\ud83d.pdf"}}}');
    const sur = await p.answer('sur');
    assert.equal(sur.result.isError, true);
    assert.match(sur.result.content[0].text, /^File not found: "\/r\/a\uFFFD\.pdf"/);
    // Responses with id null are never answered.
    const before = p.out.length;
    p.send({ jsonrpc: '2.0', id: null, result: {} });
    p.send({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });

    // Still alive.
    p.request(15, 'ping');
    await p.answer(15);
    assert.equal(p.out.length, before + 1);
    assert.deepEqual(await p.end(), { code: 0, signal: null });
  });
});

test('end of input in the middle of a call ends the process with code 0', async () => {
  let root;
  const setup = (fresh) => {
    root = fs.mkdtempSync(path.join(fresh.dirs.tmp, 'root-'));
    fs.writeFileSync(path.join(root, 'a.pdf'), '%PDF-1.4\n');
    return ['--root', root];
  };
  await session(async (p) => {
    p.send(initialize('2025-06-18'));
    await p.answer(1);
    // The headless editor never becomes ready: the call waits for it.
    p.request(2, 'tools/call', { name: 'pdf_info', arguments: { path: path.join(root, 'a.pdf') } });
    // (The trace's last line may be half written when read.)
    const underWay = () => {
      try {
        return p.traceLines().some((t) => t.kind === 'request');
      } catch {
        return false;
      }
    };
    await waitFor(underWay, { what: 'the call under way' });
    const t0 = Date.now();
    assert.deepEqual(await p.end(), { code: 0, signal: null });
    // Well before the 120 s the call would wait for the editor.
    assert.ok(Date.now() - t0 < 60000);
    const kinds = p.traceLines().map((t) => t.kind + (t.event ? ':' + t.event : ''));
    assert.equal(kinds[0], 'session:start');
    assert.equal(kinds.at(-1), 'session:end');
    assert.ok(kinds.includes('request'));
  }, { setup });
});

test('tools/call with access off answers the access text', async () => {
  await session(async (p) => {
    p.send(initialize('2025-06-18'));
    await p.answer(1);
    p.request(2, 'tools/call', { name: 'pdf_info', arguments: { path: '/x' } });
    const a = await p.answer(2);
    assert.deepEqual(a.result.content, [{
      type: 'text',
      text: 'Zanfo does not accept requests from AI assistants right now: the user turned it off. Ask the user to turn it on in Zanfo PDF: Zanfo PDF > Settings… > MCP.'
    }]);
    assert.equal(a.result.isError, true);
    assert.equal('structuredContent' in a.result, false);
  }, { enabled: false });
});

test('a client that writes all its calls before it reads an answer gets every answer', async () => {
  await session(async (p) => {
    p.send(initialize('2025-06-18'));
    await p.answer(1);
    // Far more answers than the output pipe holds, and more calls than the
    // input pipe holds: the session must go on reading while its output waits.
    p.child.stdout.pause();
    const n = 3000;
    let lines = '';
    for (let i = 0; i < n; i++)
      lines += JSON.stringify({ jsonrpc: '2.0', id: 10 + i, method: 'tools/call', params: { name: 'pdf_info', arguments: { path: '/' + 'x'.repeat(100) } } }) + '\n';
    let timer;
    const written = await Promise.race([
      new Promise((resolve) => p.child.stdin.write(lines, () => resolve(true))),
      new Promise((resolve) => (timer = setTimeout(() => resolve(false), 60000)))
    ]);
    clearTimeout(timer);
    assert.ok(written, 'the session stopped reading its input');
    p.child.stdout.resume();
    const all = await p.waitLines(1 + n);
    assert.deepEqual(all.slice(1).map((m) => m.id).sort((a, b) => a - b), Array.from({ length: n }, (_, i) => 10 + i));
  }, { enabled: false });
});
