// The MCP mode's hidden editor window on the fixture editor, driven by the
// official MCP SDK client over the program's standard input and output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withMcp, mcpPageScript, tinyPdf, fnv1a, webProcesses, APP_ID } from './lib/mcp_pipe.mjs';
import { waitFor, EXIT_WITNESS } from './lib/harness.mjs';

// The fixture editor's rendered page.
const FIXTURE_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==', 'base64');

// Page code that tries the bridge commands without a call in flight.
const PROBES = `
(async () => {
  const c = window.zanfoFixture.call;
  const bytes = new Uint8Array([1, 2, 255]);
  window.zanfoFixture.report('probes', [
    await c('mcp_write_output', { not: 'bytes' }),
    await c('mcp_write_output', bytes, { headers: { 'x-zanfo-call': '7a', 'x-zanfo-output': 'pdf' } }),
    await c('mcp_write_output', bytes, { headers: { 'x-zanfo-call': '+99', 'x-zanfo-output': 'pdf' } }),
    await c('mcp_read_input', { call: 99, token: 'in0' }),
    await c('mcp_reply', { call: 99, ok: true, result: 1, error: null }),
    await c('mcp_reply', { call: 99, result: 1 }),
    await c('mcp_progress', { call: 99, done: 'half' })
  ]);
})();
`;

test('the hidden editor loads, reports ready and round-trips files', { timeout: 180000 }, async () => {
  await withMcp(async ({ server, program, client, docs }) => {
    // The hidden window loads the fixture editor with the host script in place.
    const loaded = await server.waitForReport((r) => r.kind === 'mcp');
    assert.deepEqual(loaded.data, { host: true, editor: true });
    assert.match(loaded.href, /\/editor\?shell=zanfo-mcp&v=110$/);
    assert.ok(server.requests.some((r) => r.path === '/editor'));
    // Only the proxy of the desktop's editor context takes the marking off:
    // this context's requests never carry it.
    for (const r of server.requests) assert.equal(r.headers['x-zanfo-main-document'], undefined, r.target);
    // The bridge commands' own refusals reach the page.
    const probes = await server.waitForReport((r) => r.kind === 'probes');
    assert.deepEqual(probes.data, [
      { cmd: 'mcp_write_output', ok: false, error: 'il file va inviato come Uint8Array', errorType: 'string' },
      { cmd: 'mcp_write_output', ok: false, error: 'x-zanfo-call mancante', errorType: 'string' },
      { cmd: 'mcp_write_output', ok: false, error: 'nessuna operazione MCP in corso con questo id', errorType: 'string' },
      { cmd: 'mcp_read_input', ok: false, error: 'nessuna operazione MCP in corso con questo id', errorType: 'string' },
      { cmd: 'mcp_reply', ok: true, value: null },
      {
        cmd: 'mcp_reply',
        ok: false,
        error: 'invalid args `ok` for command `mcp_reply`: command mcp_reply missing required key ok',
        errorType: 'string'
      },
      {
        cmd: 'mcp_progress',
        ok: false,
        error: 'invalid args `done` for command `mcp_progress`: invalid type: a string, expected f64',
        errorType: 'string'
      }
    ]);

    // It is never shown.
    assert.deepEqual(program.viewableWindows(), []);

    // The ready report reached the bridge: the list follows its operations.
    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    for (const name of ['pdf_info', 'pdf_merge', 'pdf_render_page', 'pdf_show']) assert.ok(names.includes(name), name);
    assert.ok(!names.includes('pdf_entity_model'), 'the fixture has no entity model');

    const a = path.join(docs, 'a.pdf');
    const b = path.join(docs, 'b.pdf');
    fs.writeFileSync(a, tinyPdf(2, 'first'));
    fs.writeFileSync(b, tinyPdf(1, 'second'));
    // The input file reaches the page byte for byte.
    const info = await client.callTool({ name: 'pdf_info', arguments: { path: a } });
    assert.notEqual(info.isError, true, JSON.stringify(info));
    assert.match(info.content[0].text, /^2 pages\./);
    assert.equal(info.structuredContent.size, fs.statSync(a).size);
    assert.equal(info.structuredContent.fnv1a, fnv1a(fs.readFileSync(a)));

    // An output file comes back byte for byte, also when written to disk.
    const png = path.join(docs, 'page.png');
    const render = await client.callTool({ name: 'pdf_render_page', arguments: { path: a, page: 1, output_path: png } });
    assert.notEqual(render.isError, true, JSON.stringify(render));
    const image = render.content.find((c) => c.type === 'image');
    assert.deepEqual(Buffer.from(image.data, 'base64'), FIXTURE_PNG);
    assert.deepEqual(fs.readFileSync(png), FIXTURE_PNG);

    // Several inputs and one output: the fixture concatenates the inputs.
    const out = path.join(docs, 'merged.pdf');
    const merged = await client.callTool({
      name: 'pdf_merge',
      arguments: { inputs: [{ path: a }, { path: b }], output_path: out }
    });
    assert.notEqual(merged.isError, true, JSON.stringify(merged));
    assert.deepEqual(fs.readFileSync(out), Buffer.concat([fs.readFileSync(a), fs.readFileSync(b)]));
    assert.match(merged.content[0].text, /3 pages in total\./);

    // The trace holds the calls, with private permissions.
    const trace = path.join(program.dirs.data, APP_ID, 'mcp', 'trace.jsonl');
    const kinds = fs.readFileSync(trace, 'utf8').trim().split('\n').map((l) => JSON.parse(l).kind);
    assert.ok(kinds.includes('request') && kinds.includes('response'));
    assert.equal(fs.statSync(trace).mode & 0o777, 0o600);

    // The end of the input ends the process with code 0.
    program.stdin.end();
    const exit = await program.waitForExit();
    assert.deepEqual(exit, { code: 0, signal: null });
  }, { after: PROBES });
});

test('a page that gives the editor no operations leaves only the window tools', { timeout: 180000 }, async () => {
  await withMcp(
    async ({ server, client, docs }) => {
      await server.waitForReport((r) => r.kind === 'mcp');
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name).sort(), ['pdf_current_document', 'pdf_duplicate_current', 'pdf_show']);
      const a = path.join(docs, 'a.pdf');
      fs.writeFileSync(a, tinyPdf(1, 'x'));
      const info = await client.callTool({ name: 'pdf_info', arguments: { path: a } });
      assert.equal(info.isError, true);
      assert.match(info.content[0].text, /This version of the Zanfo editor \(unknown\) does not offer "info" to MCP yet\./);
    },
    { pageScript: "window.zanfoMcpFixtureOptions = { ready: 'malformed' };\n" }
  );
});

test('a call whose script the page cannot run is answered at once with the failure', { timeout: 180000 }, async () => {
  await withMcp(
    async ({ server, client, docs }) => {
      await server.waitForReport((r) => r.kind === 'mcp');
      const a = path.join(docs, 'a.pdf');
      fs.writeFileSync(a, tinyPdf(1, 'x'));
      // The operation limit is 30 minutes: only the evaluation's own failure can end this call within the test.
      const info = await client.callTool({ name: 'pdf_info', arguments: { path: a } }, undefined, { timeout: 120000 });
      assert.equal(info.isError, true, JSON.stringify(info));
      assert.match(info.content[0].text, /the host script broke/);
    },
    {
      after: `Object.defineProperty(window, '__zanfoMcpCall', {
  configurable: false,
  get: function () { return function () { throw new Error('the host script broke'); }; },
  set: function () {}
});
`
    }
  );
});

test('a page process killed under a call it had not begun: the call runs on the next page', { timeout: 180000 }, async () => {
  await withMcp(
    async ({ server, program, client, docs }) => {
      await server.waitForReport((r) => r.kind === 'mcp');
      const a = path.join(docs, 'a.pdf');
      fs.writeFileSync(a, tinyPdf(2, 'x'));
      // The page holds the operation for good: only its end can answer it.
      const hold = server.hold('info');
      const held = client.callTool({ name: 'pdf_info', arguments: { path: a } });
      await hold.reached;
      // The page loaded again holds nothing.
      server.setPageScript(mcpPageScript());
      const pids = webProcesses(program.pid);
      assert.ok(pids.length > 0, 'no web process found');
      const killed = Date.now();
      for (const pid of pids) process.kill(pid, 'SIGKILL');
      // The page held it before reading its input: it is sent again.
      const again = await held;
      assert.ok(Date.now() - killed < 60000, `answered after ${Date.now() - killed} ms`);
      assert.notEqual(again.isError, true, JSON.stringify(again));
      assert.match(again.content[0].text, /^2 pages\./);
      const next = await client.callTool({ name: 'pdf_info', arguments: { path: a } });
      assert.notEqual(next.isError, true, JSON.stringify(next));
      assert.match(next.content[0].text, /^2 pages\./);
    },
    { options: { hold: true } }
  );
});

test("a call's reads: an unknown token is refused, and nothing is read once the call is answered", { timeout: 180000 }, async () => {
  await withMcp(
    async ({ server, client, docs }) => {
      await server.waitForReport((r) => r.kind === 'mcp');
      const a = path.join(docs, 'a.pdf');
      fs.writeFileSync(a, tinyPdf(2, 'x'));
      const info = await client.callTool({ name: 'pdf_info', arguments: { path: a } });
      assert.notEqual(info.isError, true, JSON.stringify(info));
      const reads = await server.waitForReport((r) => r.kind === 'reads');
      assert.deepEqual(reads.data, {
        unknown: 'input sconosciuto: nope',
        late: 'nessuna operazione MCP in corso con questo id'
      });
    },
    {
      after: `const info = window.__ZANFO_MCP__.info;
window.__ZANFO_MCP__.info = async function (args, io) {
  const unknown = await io.readInput('nope').then(() => 'read', String);
  const result = await info(args, io);
  setTimeout(() => {
    io.readInput(args.input).then(() => 'read', String).then((late) => window.zanfoFixture.report('reads', { unknown, late }));
  }, 100);
  return result;
};
`
    }
  );
});

test('a page process killed after the call read its input: the call fails, the next one works', { timeout: 180000 }, async () => {
  await withMcp(
    async ({ server, program, client, docs }) => {
      await server.waitForReport((r) => r.kind === 'mcp');
      const a = path.join(docs, 'a.pdf');
      fs.writeFileSync(a, tinyPdf(2, 'x'));
      // Held at its end: the operation has read its input by then.
      const hold = server.hold('info', 'end');
      const held = client.callTool({ name: 'pdf_info', arguments: { path: a } });
      await hold.reached;
      server.setPageScript(mcpPageScript());
      const pids = webProcesses(program.pid);
      assert.ok(pids.length > 0, 'no web process found');
      for (const pid of pids) process.kill(pid, 'SIGKILL');
      const failed = await held;
      assert.equal(failed.isError, true, JSON.stringify(failed));
      assert.match(failed.content[0].text, /stopped unexpectedly and is being loaded again/);
      const next = await client.callTool({ name: 'pdf_info', arguments: { path: a } });
      assert.notEqual(next.isError, true, JSON.stringify(next));
      assert.match(next.content[0].text, /^2 pages\./);
    },
    { options: { hold: true } }
  );
});

test('an editor port that opens late is loaded by the next call; a lone surrogate keeps its id', { timeout: 180000 }, async () => {
  await withMcp(
    async ({ program, client, docs, reopen, dropped }) => {
      // The raw line beside the client: its answer carries the id "sur".
      const answers = [];
      program.stdout.on('data', (d) => answers.push(d.toString('utf8')));
      program.stdin.write(
        '{"jsonrpc":"2.0","id":"sur","method":"tools/call","params":{"name":"pdf_info","arguments":{"path":"/r/a\\ud83d.pdf"}}}\n'
      );
      const sur = await waitFor(
        () => answers.join('').split('\n').map((l) => (l.includes('"sur"') ? JSON.parse(l) : null)).find((m) => m && m.id === 'sur'),
        { what: 'the answer to "sur"' }
      );
      assert.equal(sur.result.isError, true);
      assert.match(sur.result.content[0].text, /^File not found: "\/r\/a\uFFFD\.pdf"/);

      // A first load failed; the port opens now.
      await dropped;
      const server = await reopen();
      const a = path.join(docs, 'a.pdf');
      fs.writeFileSync(a, tinyPdf(3, 'late'));
      const info = await client.callTool({ name: 'pdf_info', arguments: { path: a } });
      assert.notEqual(info.isError, true, JSON.stringify(info));
      assert.match(info.content[0].text, /^3 pages\./);
      assert.ok(server.requests.some((r) => r.path === '/editor'));
    },
    { closed: true }
  );
});

// A burst of calls in flight at once, then the end of input: all answered
// calls come back whole, and the process ends by itself with code 0 (a crash
// at its end shows as a signal or another code). Exit handlers must not run
// then, beside threads that may still use what they tear down: the witness
// preloaded into the program aborts it if they do.
for (const { name, endAfter } of [
  { name: 'after every answer', endAfter: 'answers' },
  { name: 'with calls under way', endAfter: 'first answer' }
]) {
  test(`a burst of calls, then the end of input ${name}: the process ends with code 0`, { timeout: 180000 }, async () => {
    await withMcp(async ({ server, program, client, docs }) => {
      await server.waitForReport((r) => r.kind === 'mcp');
      const a = path.join(docs, 'a.pdf');
      fs.writeFileSync(a, tinyPdf(2, 'burst'));
      const calls = Array.from({ length: 400 }, () =>
        client.callTool({ name: 'pdf_info', arguments: { path: a } }).then(
          (r) => r,
          (e) => ({ failed: e })
        )
      );
      if (endAfter === 'answers') {
        const answers = await Promise.all(calls);
        for (const r of answers) assert.match(r.content?.[0]?.text ?? String(r.failed), /^2 pages\./);
      } else {
        await Promise.race(calls);
      }
      await client.close();
      assert.deepEqual(await program.waitForExit(), { code: 0, signal: null }, program.stderrLines.slice(-5).join('\n'));
    }, { env: { LD_PRELOAD: EXIT_WITNESS } });
  });
}
