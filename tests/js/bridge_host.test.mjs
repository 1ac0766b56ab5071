// The bridge host script of the hidden MCP editor window, run in jsdom.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { scriptText } from './lib/fake_page.mjs';

const script = scriptText('bridge_host');

// A page with the script and a recording page-to-native channel.
function page({ answer, withIpc = true } = {}) {
  const dom = new JSDOM('<!doctype html><html><body></body></html>', { runScripts: 'outside-only' });
  const window = dom.window;
  const calls = [];
  const ipc = {
    invoke(cmd, args, options) {
      calls.push({ cmd, args, options });
      return answer ? answer(cmd, args, options) : Promise.resolve(null);
    },
  };
  if (withIpc) window.__ZANFO_IPC__ = ipc;
  window.eval(script);
  return { window, calls, ipc };
}

const settle = () => new Promise((r) => setTimeout(r, 10));
async function until(pred, ms = 120000) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error('timed out');
    await settle();
  }
}
const plain = (v) => JSON.parse(JSON.stringify(v));
const replies = (calls) => calls.filter((c) => c.cmd === 'mcp_reply').map((c) => plain(c.args));

test('evaluated twice, the page objects are installed once', async () => {
  const { window, calls } = page();
  const host = window.__ZANFO_MCP_HOST__;
  const call = window.__zanfoMcpCall;
  const cancel = window.__zanfoMcpCancel;
  window.eval(script);
  assert.equal(window.__ZANFO_MCP_HOST__, host);
  assert.equal(window.__zanfoMcpCall, call);
  assert.equal(window.__zanfoMcpCancel, cancel);
  assert.equal(host.protocol, 1);
  // A call started before the second evaluation can still be cancelled.
  let aborted = false;
  window.__ZANFO_MCP__ = {
    wait: (args, io) =>
      new Promise((_, reject) =>
        io.signal.addEventListener('abort', () => {
          aborted = true;
          reject(Object.assign(new Error('stopped'), { code: 'CANCELLED' }));
        })),
  };
  call(4, 'wait', {});
  await settle();
  window.eval(script);
  window.__zanfoMcpCancel(4);
  await until(() => replies(calls).length === 1);
  assert.ok(aborted);
  assert.deepEqual(replies(calls)[0], {
    call: 4, ok: false, result: null, error: { code: 'CANCELLED', message: 'stopped' },
  });
});

test('a call cancelled before its operation looked at the signal finds it aborted', async () => {
  const { window, calls } = page();
  let io;
  let go;
  window.__ZANFO_MCP__ = {
    late: async (args, x) => {
      io = x;
      await new Promise((r) => (go = r));
      return { aborted: io.signal.aborted, again: io.signal === io.signal };
    },
  };
  window.__zanfoMcpCall(6, 'late', {});
  await until(() => go);
  window.__zanfoMcpCancel(6);
  go();
  await until(() => replies(calls).length === 1);
  assert.deepEqual(replies(calls)[0], { call: 6, ok: true, result: { aborted: true, again: true }, error: null });
  assert.ok(Object.keys(io).includes('signal'));
});

test('ready sends mcp_ready with the info or an empty object', async () => {
  const { window, calls } = page();
  await window.__ZANFO_MCP_HOST__.ready({ version: '2', operations: ['info'] });
  await window.__ZANFO_MCP_HOST__.ready();
  await window.__ZANFO_MCP_HOST__.ready(0);
  assert.deepEqual(calls.map((c) => [c.cmd, plain(c.args)]), [
    ['mcp_ready', { info: { version: '2', operations: ['info'] } }],
    ['mcp_ready', { info: {} }],
    ['mcp_ready', { info: {} }],
  ]);
});

test('progress fills in its defaults and never fails', async () => {
  let fail = false;
  const { window, calls } = page({
    answer: (cmd) => (fail && cmd === 'mcp_progress' ? Promise.reject('refused') : Promise.resolve(null)),
  });
  let io;
  window.__ZANFO_MCP__ = { op: (args, x) => { io = x; return new Promise(() => {}); } };
  window.__zanfoMcpCall(9, 'op', null);
  await until(() => io);
  await io.progress();
  await io.progress(3, '10', 5);
  await io.progress('x', null, undefined);
  await io.progress(NaN, 4, 'm');
  fail = true;
  const r = io.progress(1, 2, 'refused');
  assert.ok(r instanceof window.Promise || typeof r.then === 'function');
  await r;
  const sent = calls.filter((c) => c.cmd === 'mcp_progress').map((c) => plain(c.args));
  assert.deepEqual(sent.slice(0, 4), [
    { call: 9, done: 0, total: null, message: null },
    { call: 9, done: 3, total: 10, message: '5' },
    { call: 9, done: 0, total: null, message: null },
    { call: 9, done: 0, total: 4, message: 'm' },
  ]);
});

test('writeOutput sends the raw body with both headers', async () => {
  const { window, calls } = page();
  let io;
  window.__ZANFO_MCP__ = { op: (args, x) => { io = x; return new Promise(() => {}); } };
  window.__zanfoMcpCall(12, 'op', {});
  await until(() => io);
  const bytes = new window.Uint8Array([0x25, 0x50, 0xff, 0x00]);
  await io.writeOutput('pdf', bytes);
  const sent = calls.find((c) => c.cmd === 'mcp_write_output');
  assert.equal(sent.args, bytes);
  assert.deepEqual(plain(sent.options), { headers: { 'x-zanfo-call': '12', 'x-zanfo-output': 'pdf' } });
  // Another typed view goes out as the same bytes in a Uint8Array.
  const view = new window.DataView(new window.ArrayBuffer(3));
  view.setUint8(1, 7);
  await io.writeOutput(5, view);
  const second = calls.filter((c) => c.cmd === 'mcp_write_output')[1];
  assert.ok(second.args instanceof window.Uint8Array);
  assert.deepEqual(Array.from(second.args), [0, 7, 0]);
  assert.equal(second.options.headers['x-zanfo-output'], '5');
});

test('readInput asks for the token and answers a Uint8Array', async () => {
  const { window, calls } = page({
    answer: (cmd) => Promise.resolve(cmd === 'mcp_read_input' ? new window.Uint8Array([1, 2, 255]).buffer : null),
  });
  let got;
  window.__ZANFO_MCP__ = {
    op: async (args, io) => {
      got = await io.readInput(0);
      return { size: got.length };
    },
  };
  window.__zanfoMcpCall(3, 'op', {});
  await until(() => replies(calls).length === 1);
  assert.deepEqual(plain(calls[0].args), { call: 3, token: '0' });
  assert.ok(got instanceof window.Uint8Array);
  assert.deepEqual(Array.from(got), [1, 2, 255]);
  assert.deepEqual(replies(calls)[0], { call: 3, ok: true, result: { size: 3 }, error: null });
});

test('outcomes of an operation', async () => {
  const { window, calls } = page();
  window.__ZANFO_MCP__ = {
    value: (args) => ({ echo: args }),
    nothing: () => undefined,
    coded: () => { throw Object.assign(new Error('locked'), { code: 'PASSWORD' }); },
    plain: () => Promise.reject(new Error('broken')),
    text: () => { throw 'just text'; },
    notAFunction: 3,
  };
  window.__zanfoMcpCall(1, 'value', { a: 1 });
  // The operation runs after the evaluation has returned.
  assert.equal(replies(calls).length, 0);
  window.__zanfoMcpCall(2, 'nothing', null);
  window.__zanfoMcpCall(3, 'coded', null);
  window.__zanfoMcpCall(4, 'plain', null);
  window.__zanfoMcpCall(5, 'text', null);
  window.__zanfoMcpCall(6, 'notAFunction', null);
  window.__zanfoMcpCall(7, 'missing', null);
  await until(() => replies(calls).length === 7);
  const byCall = Object.fromEntries(replies(calls).map((r) => [r.call, r]));
  assert.deepEqual(byCall[1], { call: 1, ok: true, result: { echo: { a: 1 } }, error: null });
  assert.deepEqual(byCall[2], { call: 2, ok: true, result: null, error: null });
  assert.deepEqual(byCall[3].error, { code: 'PASSWORD', message: 'locked' });
  assert.deepEqual(byCall[4].error, { code: 'INTERNAL', message: 'broken' });
  assert.deepEqual(byCall[5].error, { code: 'INTERNAL', message: 'just text' });
  for (const [id, op] of [[6, 'notAFunction'], [7, 'missing']])
    assert.deepEqual(byCall[id], {
      call: id, ok: false, result: null,
      error: { code: 'UNSUPPORTED', message: 'operation not supported by this editor version: ' + op },
    });
});

test('without an editor object every operation is unsupported', async () => {
  const { window, calls } = page();
  window.__zanfoMcpCall(1, 'info', {});
  await until(() => replies(calls).length === 1);
  assert.equal(replies(calls)[0].error.code, 'UNSUPPORTED');
  window.__zanfoMcpCancel(99); // nothing runs under that id
});

test('commands wait for the page-to-native channel', async () => {
  const { window, calls, ipc } = page({ withIpc: false });
  const p = window.__ZANFO_MCP_HOST__.ready({ version: 'late' });
  await new Promise((r) => setTimeout(r, 120));
  assert.equal(calls.length, 0);
  window.__ZANFO_IPC__ = ipc;
  await p;
  assert.deepEqual(plain(calls[0].args), { info: { version: 'late' } });
});

test('without the channel commands fail after 200 more looks', async () => {
  const dom = new JSDOM('<!doctype html>', { runScripts: 'outside-only' });
  const window = dom.window;
  const delays = [];
  window.setTimeout = (fn, ms) => { delays.push(ms); setImmediate(fn); return delays.length; };
  window.eval(script);
  await assert.rejects(window.__ZANFO_MCP_HOST__.ready({}), (e) => e.message === 'Zanfo IPC non disponibile');
  assert.equal(delays.length, 200);
  assert.ok(delays.every((d) => d === 50));
});
