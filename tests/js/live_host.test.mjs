// The live-channel host script of desktop editor windows, run in jsdom.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakePage, plain } from './lib/fake_page.mjs';

const hostPage = (options = {}) =>
  fakePage({
    run: ['live_host'],
    answers: {
      mcp_live_ready: { value: null },
      mcp_live_reply: { value: null },
      mcp_live_progress: { reject: 'nessuna operazione MCP in corso con questo id in questa finestra' },
      mcp_live_read_input: { bytes: [0x25, 0x50, 0xff] },
      mcp_live_write_output: { value: null },
    },
    ...options,
  });
const replies = (page) => page.sent('mcp_live_reply');

test('ready sends mcp_live_ready with the record or an empty one; a second evaluation changes nothing', async () => {
  const page = hostPage();
  const { window } = page;
  const host = window.__ZANFO_MCP_HOST__;
  const call = window.__zanfoMcpLiveCall;
  page.run('live_host');
  assert.equal(window.__ZANFO_MCP_HOST__, host);
  assert.equal(window.__zanfoMcpLiveCall, call);
  assert.equal(host.protocol, 1);
  await host.ready({ version: '3.1', operations: ['merge'] });
  await host.ready();
  await host.ready(0);
  assert.deepEqual(page.sent('mcp_live_ready'), [{ info: { version: '3.1', operations: ['merge'] } }, { info: {} }, { info: {} }]);
});

test('operations answer with the reply table', async () => {
  const err = (code, message) => Object.assign(new Error(message), code === undefined ? {} : { code });
  const cases = [
    ['a result', async () => ({ pages: 3 }), { ok: true, result: { pages: 3 }, error: null }],
    ['undefined', () => undefined, { ok: true, result: null, error: null }],
    ['an error without code', () => { throw new Error('bad'); }, { ok: false, result: null, error: { code: 'INTERNAL', message: 'bad' } }],
    ['a bare rejection', () => Promise.reject('nope'), { ok: false, result: null, error: { code: 'INTERNAL', message: 'nope' } }],
    ['a numeric code', () => { throw err(42, 'm'); }, { ok: false, result: null, error: { code: '42', message: 'm' } }],
    ['an editor code', () => Promise.reject(err('NO_TEXT', 'no text layer')), { ok: false, result: null, error: { code: 'NO_TEXT', message: 'no text layer' } }],
    ['no live object', null, { ok: false, result: null, error: { code: 'UNSUPPORTED', message: 'this version of the editor cannot work in the window' } }],
    ['run not a function', { run: 1 }, { ok: false, result: null, error: { code: 'UNSUPPORTED', message: 'this version of the editor cannot work in the window' } }],
  ];
  for (const [name, run, reply] of cases) {
    const page = hostPage();
    const seen = [];
    if (typeof run === 'function') page.window.__ZANFO_MCP_LIVE__ = { run: (op, args, io) => (seen.push([op, plain(args), Object.keys(io).sort()]), run()) };
    else if (run) page.window.__ZANFO_MCP_LIVE__ = run;
    const returned = page.window.__zanfoMcpLiveCall(17, 'merge', { inputs: ['t1'] }, null);
    assert.equal(returned, undefined);
    assert.deepEqual(seen, [], `${name}: the operation starts after the evaluating line`);
    await page.flush();
    assert.deepEqual(replies(page), [{ call: 17, ...reply }], name);
    if (typeof run === 'function') assert.deepEqual(seen, [['merge', { inputs: ['t1'] }, ['progress', 'readInput', 'signal', 'writeOutput']]]);
  }
});

test('io carries inputs, outputs, progress and basedOn', async () => {
  const page = hostPage();
  const { window } = page;
  let io;
  window.__ZANFO_MCP_LIVE__ = { run: (op, args, given) => { io = given; return new Promise(() => {}); } };
  window.__zanfoMcpLiveCall(5, 'redact', {}, ['rev-1']);
  await page.flush();
  assert.deepEqual(plain(io.basedOn), ['rev-1']);
  const bytes = await io.readInput(9);
  assert.ok(bytes instanceof window.Uint8Array);
  assert.deepEqual(Array.from(bytes), [0x25, 0x50, 0xff]);
  assert.deepEqual(page.sent('mcp_live_read_input'), [{ call: 5, token: '9' }]);

  await io.writeOutput('out.pdf', new window.Uint8Array([1, 0, 255]));
  await io.writeOutput(7, new window.DataView(new window.Uint8Array([4, 5, 6]).buffer, 1, 2));
  await io.writeOutput('Relazione 100%.pdf', new window.Uint8Array([9]));
  const writes = page.calls.filter((c) => c.cmd === 'mcp_live_write_output');
  assert.deepEqual(writes.map((c) => [c.raw, c.args, c.options]), [
    [true, [1, 0, 255], { headers: { 'x-zanfo-call': '5', 'x-zanfo-output': 'out.pdf' } }],
    [true, [5, 6], { headers: { 'x-zanfo-call': '5', 'x-zanfo-output': '7' } }],
    [true, [9], { headers: { 'x-zanfo-call': '5', 'x-zanfo-output': 'Relazione 100%.pdf' } }],
  ]);

  io.progress('many');
  io.progress(3, '10', 5);
  io.progress(0, null, undefined);
  io.progress();
  await page.flush();
  assert.deepEqual(page.sent('mcp_live_progress'), [
    { call: 5, done: 0, total: null, message: null },
    { call: 5, done: 3, total: 10, message: '5' },
    { call: 5, done: 0, total: null, message: null },
    { call: 5, done: 0, total: null, message: null },
  ], 'refused progress reports are swallowed');

  for (const basedOn of [null, undefined, '', 0]) {
    let given;
    window.__ZANFO_MCP_LIVE__ = { run: (op, args, i) => { given = i; } };
    window.__zanfoMcpLiveCall(6, 'info', {}, basedOn);
    await page.flush();
    assert.equal('basedOn' in given, false, String(basedOn));
  }
});

test('cancelling aborts the running operation; unknown and finished ids do nothing', async () => {
  const page = hostPage();
  const { window } = page;
  window.__ZANFO_MCP_LIVE__ = {
    run: (op, args, io) => new Promise((resolve, reject) => {
      io.signal.addEventListener('abort', () => reject(Object.assign(new Error('stopped'), { code: 'CANCELLED' })));
    }),
  };
  window.__zanfoMcpLiveCall(1, 'ocr', {}, null);
  await page.flush();
  page.run('live_host'); // a later evaluation keeps the running call
  window.__zanfoMcpLiveCancel(99);
  window.__zanfoMcpLiveCancel(1);
  window.__zanfoMcpLiveCancel(1);
  await page.flush();
  assert.deepEqual(replies(page), [{ call: 1, ok: false, result: null, error: { code: 'CANCELLED', message: 'stopped' } }]);
  window.__zanfoMcpLiveCancel(1);
  await page.flush();
  assert.equal(replies(page).length, 1);
});

test('commands wait for the call object: 50 ms looks, about 10 s at most', async () => {
  const late = hostPage({ ipc: false });
  const ready = late.window.__ZANFO_MCP_HOST__.ready({ version: '1' });
  await late.tick(1000);
  late.installIpc();
  await late.tick(50);
  await ready;
  assert.deepEqual(late.sent('mcp_live_ready'), [{ info: { version: '1' } }]);

  const never = hostPage({ ipc: false });
  let failure;
  never.window.__ZANFO_MCP_HOST__.ready().catch((e) => { failure = e; });
  await never.tick(9900);
  assert.equal(failure, undefined);
  await never.tick(200);
  assert.match(String(failure?.message ?? failure), /IPC/);
});
