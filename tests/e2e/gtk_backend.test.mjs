// The GTK and WebKitGTK backend of the platform layer, driven through its
// probe program under Xvfb: real windows, real pages, real page calls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { FIXTURE_EDITOR_DIR, startFixtureServer, startProbe, waitFor } from './lib/harness.mjs';

let server, other, probe;

before(async () => {
  server = await startFixtureServer();
  other = await startFixtureServer(); // a second origin, for third-party frames
  // Pages of `other` are foreign: no call object there.
  probe = await startProbe({ env: { ZANFO_PROBE_TRUSTED: server.origin } });
});

after(async () => {
  await probe?.stop();
  await server?.close();
  await other?.close();
});

const loadedOn = (href) => (r) => r.kind === 'loaded' && r.href === href;
const reportEvent = (kind) => (e) => e.event === 'report' && e.args?.kind === kind;

async function openWindow(label, url, options = {}) {
  const done = await probe.send({ op: 'create', options: { label, url, title: label, width: 640, height: 480, ...options } });
  assert.equal(done.ok, true, JSON.stringify(done));
}

// A report from the call channel's own world, where no page helper is.
const worldReport = (kind, expr) =>
  `fetch('/__report', { method: 'POST', body: JSON.stringify({ kind: ${JSON.stringify(kind)}, data: ${expr} }) })`;

// Runs page code in the window; its result comes back as a report of `kind`.
async function inPage(label, kind, body, { http = true } = {}) {
  const script = `(async () => { let r; try { r = await (async () => { ${body} })(); } catch (e) { r = { thrown: String(e) }; }
    window.zanfoFixture.report(${JSON.stringify(kind)}, r); })();`;
  const from = probe.events.length;
  await probe.send({ op: 'eval', label, script });
  if (http) return (await server.waitForReport((r) => r.kind === kind)).data;
  return (await probe.waitForEvent(reportEvent(kind), { from })).args.data;
}

test('a page calls commands and gets JSON answers, errors as bare strings', async () => {
  const url = server.url('/editor?case=calls');
  await openWindow('calls', url);
  const loaded = await server.waitForReport(loadedOn(url));
  assert.equal(loaded.data.hasIpc, true);
  assert.equal(loaded.data.hasApp, false, 'no page API object on a remote page');

  const r = await inPage(
    'calls',
    'calls',
    `const c = window.zanfoFixture.call;
     return {
       echo: await c('echo', { a: 1, text: 'é€😀', nested: { list: [1, null, true] }, gone: undefined }),
       none: await c('echo'),
       whoami: await c('whoami', { label: 'forged', url: 'zanfo://localhost/forged' }),
       fail: await c('fail', { text: 'no such file' }),
       failValue: await c('fail_value', { value: { code: 'BAD_ARGS', message: 'wrong' } }),
       later: await c('later', { ms: 80, value: [1, 2] }),
       dropped: await c('drop'),
       twice: await c('twice'),
       missing: await c('no_such_command'),
       denied: await c('denied_thing'),
       frameworkTitle: await c('plugin:window|title'),
       frameworkSize: await c('plugin:window|inner_size')
     };`
  );
  assert.deepEqual(r.echo, { cmd: 'echo', ok: true, value: { a: 1, text: 'é€😀', nested: { list: [1, null, true] } } });
  assert.deepEqual(r.none.value, {});
  // The label and URL come from WebKit, not from the message.
  assert.deepEqual(r.whoami.value, { label: 'calls', url });
  assert.deepEqual(r.fail, { cmd: 'fail', ok: false, error: 'no such file', errorType: 'string' });
  assert.deepEqual(r.failValue.error, { code: 'BAD_ARGS', message: 'wrong' });
  assert.deepEqual(r.later.value, [1, 2]);
  assert.equal(r.dropped.error, 'command dropped without an answer');
  assert.equal(r.twice.value, 'first');
  assert.equal(r.missing.error, 'Command no_such_command not found');
  assert.equal(r.denied.error, 'Command denied_thing not allowed by ACL');
  assert.equal(r.frameworkTitle.value, 'calls');
  assert.ok(r.frameworkSize.value.width > 0 && r.frameworkSize.value.height > 0);

  // The access check ran with WebKit's label and URL for every call.
  const checks = probe.events.filter((e) => e.event === 'access' && e.name === 'whoami');
  assert.ok(checks.length >= 1);
  for (const c of checks) assert.deepEqual([c.label, c.url], ['calls', url]);
  // A refused call never reached the handler.
  assert.equal(probe.events.some((e) => e.event === 'call' && e.name === 'denied_thing'), false);
});

test('bad input is refused with a clear text and the window stays usable', async () => {
  const url = server.url('/editor?case=bad');
  await openWindow('bad', url);
  await server.waitForReport(loadedOn(url));
  const r = await inPage(
    'bad',
    'bad',
    `const c = window.zanfoFixture.call;
     const cyclic = {}; cyclic.self = cyclic;
     const ipc = window.__ZANFO_IPC__;
     const rejected = async (p) => { try { await p; return 'resolved'; } catch (e) { return e; } };
     return {
       number: await c('echo', 5),
       array: await c('echo', [1, 2]),
       text: await c('echo', 'hello'),
       cyclic: await c('echo', cyclic),
       bigint: await c('echo', { n: 1n }),
       noName: await rejected(ipc.invoke('', {})),
       notText: await rejected(ipc.invoke(42)),
       after: await c('echo', { still: 'works' })
     };`
  );
  assert.match(r.number.error, /arguments of echo must be an object/);
  assert.match(r.array.error, /arguments of echo must be an object/);
  assert.match(r.text.error, /arguments of echo must be an object/);
  assert.match(r.cyclic.error, /arguments of echo are not JSON/);
  assert.match(r.bigint.error, /arguments of echo are not JSON/);
  assert.match(r.noName, /command name must be a non-empty string/);
  assert.match(r.notText, /command name must be a non-empty string/);
  assert.deepEqual(r.after.value, { still: 'works' });

  // Messages straight to the channel from its own world, with the right
  // secret, checked natively.
  const post = (kind, message) =>
    probe
      .send({
        op: 'post_raw',
        label: 'bad',
        script: `window.webkit.messageHandlers.__zanfo_ipc.postMessage(${message}).then(
          (v) => ${worldReport(kind, "typeof v === 'string' ? JSON.parse(v) : { bytes: true }")},
          (e) => ${worldReport(kind, '{ thrown: String(e) }')});`
      })
      .then(() => server.waitForReport((x) => x.kind === kind))
      .then((x) => x.data);
  const cases = [
    ['raw-no-name', `{ s: 'SECRET', args: '{}' }`, /names no command/],
    ['raw-empty-name', `{ s: 'SECRET', cmd: '', args: '{}' }`, /names no command/],
    ['raw-not-json', `{ s: 'SECRET', cmd: 'echo', args: '{not json' }`, /arguments of echo are not JSON/],
    ['raw-not-text', `{ s: 'SECRET', cmd: 'echo', args: { a: 1 } }`, /arguments of echo are not JSON text/],
    ['raw-shape', `{ s: 'SECRET', cmd: 'echo', args: '[1]' }`, /arguments of echo must be an object/],
    ['raw-body', `{ s: 'SECRET', cmd: 'bytes_info', body64: 'not base64!' }`, /body of bytes_info is not Base64 bytes/],
    ['raw-body-type', `{ s: 'SECRET', cmd: 'bytes_info', body64: [1, 2] }`, /body of bytes_info is not Base64 bytes/],
    ['raw-headers', `{ s: 'SECRET', cmd: 'bytes_info', body64: 'AQ==', headers: { a: 1 } }`, /headers of bytes_info must be strings/],
    ['raw-headers-list', `{ s: 'SECRET', cmd: 'bytes_info', body64: 'AQ==', headers: ['a'] }`, /headers of bytes_info are not an object/],
    ['raw-not-object', `'just a string'`, /does not come from the page's top frame/],
    ['raw-wrong-secret', `{ s: 'nope', cmd: 'whoami', args: '{}' }`, /^Command whoami not allowed by ACL$/]
  ];
  for (const [kind, message, re] of cases) {
    const answer = await post(kind, message);
    assert.equal(answer.ok, false, `${kind}: ${JSON.stringify(answer)}`);
    assert.match(answer.error, re, kind);
  }
  // A forged label in the message changes nothing.
  const forged = await post('raw-forged', `{ s: 'SECRET', cmd: 'whoami', args: '{}', label: 'evil', url: 'zanfo://localhost/x' }`);
  assert.deepEqual(forged.value, { label: 'bad', url });
  const again = await inPage('bad', 'bad-after', `return await window.zanfoFixture.call('echo', { ok: 1 });`);
  assert.deepEqual(again.value, { ok: 1 });
});

// The second page's content policy allows connections to its own origin only.
for (const [label, query] of [
  ['bytes', ''],
  ['bytes-policy', '&csp=connect-src%20%27self%27']
]) test(`raw bodies and byte answers carry bytes that are not UTF-8, both ways (${label})`, async () => {
  const url = server.url(`/editor?case=${label}${query}`);
  await openWindow(label, url);
  await server.waitForReport(loadedOn(url));
  const r = await inPage(
    label,
    label,
    `const c = window.zanfoFixture.call;
     const bytes = new Uint8Array([0x00, 0xff, 0xfe, 0x80, 0xc3, 0x28, 0xed, 0xa0, 0x80, 0x0a]);
     const big = new Uint8Array(300000); for (let i = 0; i < big.length; i++) big[i] = (i * 7) & 0xff;
     // Past the size that travels in the reply: parked, then fetched (or, where the page may not fetch it, taken by message).
     const backBig = await window.__ZANFO_IPC__.invoke('bytes_back', { hex: Array.from(big.subarray(0, 70000), (b) => b.toString(16).padStart(2, '0')).join('') });
     const bigInfo = await c('bytes_info', big);
     const hexOf = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
     const backLarge = await window.__ZANFO_IPC__.invoke('bytes_back', { hex: hexOf(big) });
     const largeInfo = await c('bytes_info', big.subarray(1));
     return {
       body: await c('bytes_info', bytes, { headers: { 'x-zanfo-call': '7', 'x-zanfo-output': 'out.pdf' } }),
       buffer: await c('bytes_info', bytes.buffer),
       view: await c('bytes_info', bytes.subarray(2, 5)),
       headersObject: await c('bytes_info', bytes, { headers: new Headers({ 'X-A': 'b' }) }),
       back: await c('bytes_back', { hex: '00ff80c328fe' }),
       empty: await c('bytes_back', { hex: '' }),
       backIsU8: (await window.__ZANFO_IPC__.invoke('bytes_back', { hex: '01' })) instanceof Uint8Array,
       backBigOk: backBig.length === 70000 && backBig.every((b, i) => b === ((i * 7) & 0xff)),
       bigLength: bigInfo.value.length,
       backLargeOk: backLarge instanceof Uint8Array && backLarge.length === big.length && backLarge.every((b, i) => b === big[i]),
       largeInfoOk: largeInfo.value.length === big.length - 1 && largeInfo.value.hex === hexOf(big.subarray(1)),
       bigKept: big.length === 300000 && big[1] === 7
     };`
  );
  assert.equal(r.body.value.hex, '00fffe80c328eda0800a');
  assert.equal(r.body.value.length, 10);
  assert.deepEqual(r.body.value.headers, { 'x-zanfo-call': '7', 'x-zanfo-output': 'out.pdf' });
  assert.equal(r.buffer.value.hex, '00fffe80c328eda0800a');
  assert.equal(r.view.value.hex, 'fe80c3');
  assert.deepEqual(r.headersObject.value.headers, { 'x-a': 'b' });
  assert.deepEqual(r.back.bytes, [0x00, 0xff, 0x80, 0xc3, 0x28, 0xfe]);
  assert.deepEqual(r.empty.bytes, []);
  assert.equal(r.backIsU8, true);
  assert.equal(r.backBigOk, true);
  assert.equal(r.bigLength, 300000);
  // Bodies and answers this large take the channel's own port between the worlds.
  assert.equal(r.backLargeOk, true);
  assert.equal(r.largeInfoOk, true);
  assert.equal(r.bigKept, true, 'the page keeps its own bytes as they were');
  const call = probe.events.find((e) => e.event === 'call' && e.name === 'bytes_info' && e.raw && e.label === label);
  assert.equal(call.args, null);
});

test('the body scheme answers only requests marked with the window secret, and hands parked bytes out once', async () => {
  const url = server.url('/editor?case=scheme');
  await openWindow('scheme', url);
  await server.waitForReport(loadedOn(url));
  await probe.send({
    op: 'post_raw',
    label: 'scheme',
    script: `(async () => {
      const at = 'zanfo-ipc://localhost/';
      const read = async (res) => ({ status: res.status, type: res.headers.get('content-type'),
        bytes: Array.from(new Uint8Array(await res.arrayBuffer())) });
      const text = (r) => new TextDecoder().decode(new Uint8Array(r.bytes));
      const ask = async (hex) => JSON.parse(await window.webkit.messageHandlers.__zanfo_ipc.postMessage(
        { s: 'SECRET', cmd: 'bytes_back', args: JSON.stringify({ hex }) }));
      // Small answers come in the reply; larger ones are parked.
      const small = await ask('00ff80c3');
      const reply = await ask('00ff80c3'.repeat(16385));
      const parked = at + 'bytes/' + reply.bytesAt;
      const wrong = await read(await fetch(parked, { headers: { 'x-zanfo-ipc-secret': 'nope' } }));
      const unmarked = await read(await fetch(parked));
      const got = await read(await fetch(parked, { headers: { 'x-zanfo-ipc-secret': 'SECRET' } }));
      const first = { status: got.status, type: got.type, length: got.bytes.length, head: got.bytes.slice(0, 8) };
      const second = await read(await fetch(parked, { headers: { 'x-zanfo-ipc-secret': 'SECRET' } }));
      const body = new Uint8Array([0xed, 0xa0, 0x80, 0x00]);
      const call = (secret, headers) => fetch(at + 'call/bytes_info', { method: 'POST', body,
        headers: { ...(secret ? { 'x-zanfo-ipc-secret': secret } : {}), ...(headers || {}) } }).then(read);
      const marked = await call('SECRET', { 'x-zanfo-ipc-headers': encodeURIComponent('{"x-zanfo-call":"3"}') });
      const noSecret = await call(null);
      const badHeaders = await call('SECRET', { 'x-zanfo-ipc-headers': encodeURIComponent('{"a":1}') });
      const shortLength = await call('SECRET', { 'x-zanfo-ipc-length': '2' });
      const result = { small, reply, wrong: wrong.status, unmarked: unmarked.status, first,
        second: [second.status, text(second)], marked: JSON.parse(text(marked)), noSecret: JSON.parse(text(noSecret)),
        badHeaders: JSON.parse(text(badHeaders)), shortLength: JSON.parse(text(shortLength)) };
      ${worldReport('scheme', 'result')};
    })().catch((e) => ${worldReport('scheme', '{ thrown: String(e) }')});`
  });
  const r = (await server.waitForReport((x) => x.kind === 'scheme')).data;
  assert.equal(r.thrown, undefined, r.thrown);
  assert.deepEqual(r.small, { ok: true, bytes64: 'AP+Aww==' });
  assert.equal(r.reply.ok, true);
  assert.match(r.reply.bytesAt, /^[0-9a-f]{32}$/);
  assert.equal(r.wrong, 403);
  assert.equal(r.unmarked, 403);
  assert.deepEqual(r.first, {
    status: 200,
    type: 'application/octet-stream',
    length: 65540,
    head: [0x00, 0xff, 0x80, 0xc3, 0x00, 0xff, 0x80, 0xc3]
  });
  assert.equal(r.second[0], 404, 'parked bytes are handed out once');
  assert.deepEqual(r.marked, { ok: true, value: { length: 4, hex: 'eda08000', headers: { 'x-zanfo-call': '3' } } });
  assert.deepEqual(r.noSecret, { ok: false, error: 'Command bytes_info not allowed by ACL' });
  assert.match(r.badHeaders.error, /headers of bytes_info must be strings/);
  assert.equal(r.shortLength.value.hex, 'eda08000', 'a wrong length announced loses no byte');
});

test('a third-party frame reaches no call channel, and a secret handed to it opens nothing', async () => {
  const url = server.url('/editor?case=frame');
  await openWindow('frame', url);
  await server.waitForReport(loadedOn(url));
  const before = probe.events.filter((e) => e.event === 'access').length;
  for (const query of ['', '?stolen']) {
    const src = JSON.stringify(other.url('/frame.html' + query));
    // The top document hands its own secret to the frame, as a leak would.
    await probe.send({
      op: 'with_secret',
      label: 'frame',
      script: `{ const f = document.createElement('iframe'); f.src = ${src};
        f.onload = () => f.contentWindow.postMessage('SECRET', '*'); document.body.appendChild(f); }`
    });
  }
  const plain = (await other.waitForReport((r) => r.kind === 'frame' && !r.data.stolen)).data;
  const stolen = (await other.waitForReport((r) => r.kind === 'frame' && r.data.stolen)).data;
  for (const frame of [plain, stolen]) {
    assert.equal(frame.hasIpc, false, 'the call object is in the top frame only');
    assert.equal(frame.hasChannel, false, 'no frame\'s page code sees the message handler');
    assert.equal(frame.parentIpc, 'blocked');
  }
  assert.match(stolen.secret, /^[0-9a-f]{32}$/);
  // The body scheme takes the secret only from the top frame's origin.
  assert.equal(stolen.call.status, 200);
  assert.deepEqual(JSON.parse(stolen.call.text), { ok: false, error: 'Command whoami not allowed by ACL' });
  assert.equal(stolen.bytes.status, 403);
  // Nothing of the frame reached the access check or a handler.
  assert.equal(probe.events.filter((e) => e.event === 'access').length, before);
});

test('no page getter, replaced fetch or Headers sees the secret, and the calls still work', async () => {
  const url = server.url('/editor?case=snoop');
  await openWindow('snoop', url);
  await server.waitForReport(loadedOn(url));
  await probe.send({ op: 'eval', label: 'snoop', script: fs.readFileSync(path.join(FIXTURE_EDITOR_DIR, 'snoop.js'), 'utf8') });
  const { secret } = await probe.send({ op: 'with_secret', label: 'snoop', script: '' });
  assert.match(secret, /^[0-9a-f]{32}$/);
  const r = await inPage(
    'snoop',
    'snoop',
    `const c = window.zanfoFixture.call;
     await window.zanfoSnoop.arm();
     await window.zanfoSnoop.control();
     const out = {
       echo: await c('echo', { a: 1 }),
       body: await c('bytes_info', new Uint8Array([0, 255, 128]), { headers: { 'x-zanfo-call': '1' } }),
       back: await c('bytes_back', { hex: '00ff' }),
       parked: (await c('bytes_back', { hex: '01'.repeat(70000) })).bytes.length,
       parkedLarge: (await c('bytes_back', { hex: '01'.repeat(300000) })).bytes.length,
       bodyLarge: (await c('bytes_info', new Uint8Array(300000))).value.length
     };
     out.seen = window.zanfoSnoop.disarm();
     return out;`
  );
  assert.deepEqual(r.echo.value, { a: 1 });
  assert.equal(r.body.value.hex, '00ff80');
  assert.deepEqual(r.body.value.headers, { 'x-zanfo-call': '1' });
  assert.deepEqual(r.back.bytes, [0, 255]);
  assert.equal(r.parked, 70000);
  assert.equal(r.parkedLarge, 300000);
  assert.equal(r.bodyLarge, 300000);
  assert.ok(r.seen.some((l) => l.startsWith('get integrity:')), 'the page\'s own fetch reached the traps');
  for (const line of r.seen) assert.equal(line.includes(secret), false, line);
  assert.equal(r.seen.some((l) => /^(fetch|Headers|Request|dispatch):/.test(l) && l.includes('zanfo-ipc')), false,
    r.seen.join('\n'));
});

test('every document has a secret of its own, and the one it replaces stops working', async () => {
  const secret = async () => (await probe.send({ op: 'with_secret', label: 'docs', script: '' })).secret;
  // The window takes a document's secret when it hears of its commit, which
  // the page's report over HTTP may overtake.
  const secretAfter = async (before) => {
    let now = before;
    await waitFor(async () => (now = await secret()) !== before, { what: 'the next document\'s secret' }).catch(() => {});
    return now;
  };
  const first = server.url('/editor?case=doc-1');
  await openWindow('docs', first);
  await server.waitForReport(loadedOn(first));
  const s1 = await secretAfter('');
  const second = server.url('/editor?case=doc-2');
  await probe.send({ op: 'navigate', label: 'docs', url: second });
  await server.waitForReport(loadedOn(second));
  const s2 = await secretAfter(s1);
  assert.match(s1, /^[0-9a-f]{32}$/);
  assert.match(s2, /^[0-9a-f]{32}$/);
  assert.notEqual(s1, s2);
  // Both paths, from the channel's world of the second document, with each secret.
  const attempt = async (kind, secret) => {
    await probe.send({
      op: 'post_raw',
      label: 'docs',
      script: `(async () => {
        const message = JSON.parse(await window.webkit.messageHandlers.__zanfo_ipc.postMessage(
          { s: ${JSON.stringify(secret)}, cmd: 'whoami', args: '{}' }));
        const res = await fetch('zanfo-ipc://localhost/call/whoami', { method: 'POST', body: new Uint8Array([1]),
          headers: { 'x-zanfo-ipc-secret': ${JSON.stringify(secret)} } });
        ${worldReport(kind, '{ message, scheme: JSON.parse(await res.text()) }')};
      })();`
    });
    return (await server.waitForReport((x) => x.kind === kind)).data;
  };
  const old = await attempt('docs-old', s1);
  assert.deepEqual(old.message, { ok: false, error: 'Command whoami not allowed by ACL' });
  assert.deepEqual(old.scheme, { ok: false, error: 'Command whoami not allowed by ACL' });
  const current = await attempt('docs-new', s2);
  assert.deepEqual(current.message.value, { label: 'docs', url: second });
  assert.deepEqual(current.scheme.value.url, second);
  // A reload is a new document too.
  await probe.send({ op: 'reload', label: 'docs' });
  await waitFor(() => server.reports.filter(loadedOn(second)).length >= 2, { what: 'the reload' });
  const s3 = await secretAfter(s2);
  assert.match(s3, /^[0-9a-f]{32}$/);
  assert.notEqual(s3, s2);
});

test('a foreign page at the top of a window gets no call object and no secret; the window comes back', async () => {
  const home = server.url('/editor?case=home');
  await openWindow('away', home);
  assert.equal((await server.waitForReport(loadedOn(home))).data.hasIpc, true);
  const before = (await probe.send({ op: 'with_secret', label: 'away', script: '' })).secret;
  const foreign = other.url('/editor?case=foreign');
  await probe.send({ op: 'navigate', label: 'away', url: foreign });
  const there = (await other.waitForReport(loadedOn(foreign))).data;
  assert.equal(there.hasIpc, false);
  assert.equal((await probe.send({ op: 'with_secret', label: 'away', script: '' })).secret, '');
  // No half of the channel listens in the page, and the last secret is dead.
  await probe.send({
    op: 'post_raw',
    label: 'away',
    script: `(async () => {
      const taken = !window.dispatchEvent(new CustomEvent('zanfo-ipc-call', { cancelable: true,
        detail: { id: 1, cmd: 'whoami', args: '{}' } }));
      const message = JSON.parse(await window.webkit.messageHandlers.__zanfo_ipc.postMessage(
        { s: ${JSON.stringify(before)}, cmd: 'whoami', args: '{}' }));
      ${worldReport('away', '{ taken, message }')};
    })();`
  });
  const away = (await other.waitForReport((x) => x.kind === 'away')).data;
  assert.equal(away.taken, false);
  assert.deepEqual(away.message, { ok: false, error: 'Command whoami not allowed by ACL' });

  const back = server.url('/editor?case=home-again');
  await probe.send({ op: 'navigate', label: 'away', url: back });
  assert.equal((await server.waitForReport(loadedOn(back))).data.hasIpc, true);
  assert.deepEqual(await inPage('away', 'away-back', `return (await window.zanfoFixture.call('whoami')).value;`), {
    label: 'away',
    url: back
  });
});

test('app-scheme pages get the page API object and the scheme answers status, headers and body', async () => {
  const url = 'zanfo://localhost/index.html';
  const from = probe.events.length;
  await openWindow('app', url);
  const loaded = await probe.waitForEvent((e) => reportEvent('loaded')(e) && e.args.href === url, { from });
  assert.equal(loaded.args.data.hasIpc, true);
  assert.equal(loaded.args.data.hasApp, true);
  const r = await inPage(
    'app',
    'app-api',
    `const app = window.__ZANFO_APP__;
     const status = await fetch('zanfo://localhost/status/418');
     const echo = await fetch('zanfo://localhost/echo', { method: 'POST', body: new Uint8Array([0xff, 0x00, 0x41]) });
     return {
       keys: Object.keys(app).sort(),
       label: app.window.getCurrentWindow().label,
       invoke: await app.core.invoke('echo', { via: 'core' }),
       status: status.status, probeHeader: status.headers.get('x-probe'), text: await status.text(),
       echo: await echo.json(),
       dialog: await app.dialog.open({ multiple: false }).catch((e) => e)
     };`,
    { http: false }
  );
  assert.deepEqual(r.keys, ['core', 'dialog', 'shell', 'window']);
  assert.equal(r.label, 'app');
  assert.deepEqual(r.invoke, { via: 'core' });
  assert.deepEqual([r.status, r.probeHeader, r.text], [418, 'yes', 'status 418']);
  assert.equal(r.echo.method, 'POST');
  assert.equal(r.echo.body, 'ff0041');
  assert.equal(r.echo.window_label, 'app');
  // The probe registers no dialog plugin: the command is admitted, then not found.
  assert.equal(r.dialog, 'Command plugin:dialog|open not found');

  const fromClose = probe.events.length;
  await probe.send({ op: 'eval', label: 'app', script: `window.__ZANFO_APP__.window.getCurrentWindow().close();` });
  await probe.waitForEvent((e) => e.event === 'window' && e.kind === 'Destroyed' && e.label === 'app', { from: fromClose });
  const close = probe.events.slice(fromClose).find((e) => e.event === 'access' && e.name === 'plugin:window|close');
  assert.deepEqual([close.label, close.url], ['app', url]);
});

test('initialization scripts run in order at document start, after the call object', async () => {
  const url = server.url('/editor?case=init');
  await openWindow('init', url, {
    user_agent: 'ZanfoProbe/1.0',
    init_scripts: [
      `window.__order = (window.__order || []).concat(['a:' + typeof window.__ZANFO_IPC__ + ':' + document.readyState]);
       window.__early = window.__ZANFO_IPC__.invoke('echo', { early: document.readyState });`,
      `window.__order = window.__order.concat(['b']);`
    ]
  });
  const loaded = await server.waitForReport(loadedOn(url));
  assert.equal(loaded.data.userAgent, 'ZanfoProbe/1.0');
  const r = await inPage('init', 'init', `return window.__order;`);
  assert.deepEqual(r, ['a:object:loading', 'b']);
  // A call made at document start is answered, whichever half of the channel started first.
  assert.deepEqual(await inPage('init', 'init-early', `return await window.__early;`), { early: 'loading' });
  // Every load runs them again.
  await probe.send({ op: 'reload', label: 'init' });
  await waitFor(() => server.reports.filter(loadedOn(url)).length >= 2, { what: 'the reload' });
  assert.deepEqual(await inPage('init', 'init-2', `return window.__order;`), ['a:object:loading', 'b']);
});

test('page loads, navigation, title, geometry and window events', async () => {
  const url = server.url('/editor?case=events');
  let from = probe.events.length;
  await openWindow('ev', url, { width: 500, height: 400, x: 30, y: 40 });
  await probe.waitForEvent((e) => e.event === 'page_load' && e.label === 'ev' && e.phase === 'finished' && e.url === url, { from });
  const started = probe.events.slice(from).find((e) => e.event === 'page_load' && e.label === 'ev' && e.phase === 'started');
  assert.equal(started.url, url);

  let s = (await probe.send({ op: 'state', label: 'ev' })).window;
  assert.deepEqual([s.inner.width, s.inner.height], [500, 400]);
  assert.deepEqual([s.outer.x, s.outer.y], [30, 40]);
  assert.equal(s.visible, true);
  assert.equal(s.url, url);

  from = probe.events.length;
  await probe.send({ op: 'set_size', label: 'ev', width: 700, height: 450 });
  s = (await probe.send({ op: 'state', label: 'ev' })).window;
  assert.deepEqual([s.outer.width, s.outer.height], [700, 450]);
  const resized = await probe.waitForEvent((e) => e.event === 'window' && e.kind === 'Resized' && e.label === 'ev', { from });
  assert.deepEqual(resized.size, { width: 700, height: 450 });

  from = probe.events.length;
  await probe.send({ op: 'set_position', label: 'ev', x: 120, y: 90 });
  const moved = await probe.waitForEvent((e) => e.event === 'window' && e.kind === 'Moved' && e.label === 'ev', { from });
  assert.deepEqual(moved.position, { x: 120, y: 90 });

  await probe.send({ op: 'set_title', label: 'ev', title: 'Zanfo PDF' });
  assert.equal((await probe.send({ op: 'state', label: 'ev' })).window.title, 'Zanfo PDF');

  const next = server.url('/editor/second');
  from = probe.events.length;
  await probe.send({ op: 'navigate', label: 'ev', url: next });
  await probe.waitForEvent((e) => e.event === 'page_load' && e.phase === 'finished' && e.url === next, { from });
  const whoami = await inPage('ev', 'ev-who', `return (await window.zanfoFixture.call('whoami')).value;`);
  assert.deepEqual(whoami, { label: 'ev', url: next });
  // A move inside the document is the document's URL too.
  const pushed = await inPage('ev', 'ev-push', `history.pushState({}, '', '/editor/third#x'); return (await window.zanfoFixture.call('whoami')).value.url;`);
  assert.equal(pushed, server.url('/editor/third#x'));

  // Evaluation and window calls from another thread reach the main thread.
  await probe.send({ op: 'eval_from_thread', label: 'ev', script: `window.zanfoFixture.report('from-thread', 1);` });
  await server.waitForReport((r) => r.kind === 'from-thread');
  const made = await probe.send({ op: 'create_from_thread', options: { label: 'ev-thread', url: 'about:blank', visible: false } });
  assert.equal(made.ok, true);

  const mons = await probe.send({ op: 'monitors' });
  assert.ok(mons.monitors.length >= 1);
  assert.deepEqual([mons.primary.width, mons.primary.height, mons.primary.scale], [1280, 800, 1]);
  const st = await probe.send({ op: 'state', label: 'ev' });
  assert.equal(st.monitor.width, 1280);
});

test('an evaluation answers its outcome: done, the exception or syntax error, or the window gone', async () => {
  const url = server.url('/editor?case=evaluate');
  await openWindow('evals', url, { visible: false });
  await server.waitForReport(loadedOn(url));
  for (const [script, outcome] of [
    ['window.__evaluated = 1 + 1;', null],
    ['(function () { return undefined; })();', null],
    // Ran, with a result that cannot be handed back.
    ['Promise.resolve(window.__evaluated);', null],
    ['document.body;', null],
    ['nowhereToBeFound();', /nowhereToBeFound/],
    ["throw new Error('the page said no');", /the page said no/],
    ['function (', /SyntaxError/]
  ]) {
    const done = await probe.send({ op: 'evaluate', label: 'evals', script });
    if (outcome === null) assert.equal(done.ok, true, `${script}: ${JSON.stringify(done)}`);
    else {
      assert.equal(done.ok, false, script);
      assert.match(done.error, outcome, script);
    }
  }
  assert.equal(await inPage('evals', 'evaluated', 'return window.__evaluated;'), 2);
  const gone = await probe.send({ op: 'evaluate', label: 'evals', script: 'window.__evaluated = 3;', gone: true });
  assert.deepEqual([gone.ok, gone.error], [false, 'the window is gone']);
});

test('hidden windows load their page without mapping anything on the screen', async () => {
  const url = server.url('/editor?case=hidden');
  await openWindow('hidden', url, { visible: false });
  const loaded = await server.waitForReport(loadedOn(url));
  assert.equal(loaded.data.hasIpc, true);
  const answer = await inPage('hidden', 'hidden', `return (await window.zanfoFixture.call('whoami')).value;`);
  assert.deepEqual(answer, { label: 'hidden', url });
  assert.equal((await probe.send({ op: 'state', label: 'hidden' })).window.visible, false);
  const titles = probe.viewableWindows().map((w) => w.name);
  assert.equal(titles.some((n) => n.includes('"hidden"')), false, JSON.stringify(titles));
  await probe.send({ op: 'show', label: 'hidden' });
  await waitFor(() => probe.viewableWindows().some((w) => w.name.includes('"hidden"')), { what: 'the shown window' });
  await probe.send({ op: 'hide', label: 'hidden' });
  await waitFor(() => !probe.viewableWindows().some((w) => w.name.includes('"hidden"')), { what: 'the hidden window' });
});

test('dropped files become FilesDropped with local paths', async () => {
  const from = probe.events.length;
  await probe.send({
    op: 'drop',
    label: 'ev',
    uri_list: '# comment\r\nfile:///tmp/a%20b.pdf\r\nhttps://example.invalid/x.pdf\r\nfile://otherhost/c.pdf\r\nfile://localhost/tmp/%C3%A9.txt\r\n'
  });
  const ev = await probe.waitForEvent((e) => e.event === 'window' && e.kind === 'FilesDropped', { from });
  assert.deepEqual(ev.paths, ['/tmp/a b.pdf', '/tmp/é.txt']);
});

test('close requests can be prevented; the last window gone asks to exit; exit codes', async () => {
  let from = probe.events.length;
  await probe.send({ op: 'keep_open', label: 'ev', on: true });
  await probe.send({ op: 'close', label: 'ev' });
  const req = await probe.waitForEvent((e) => e.event === 'window' && e.kind === 'CloseRequested' && e.label === 'ev', { from });
  assert.equal(req.prevented, true);
  assert.ok((await probe.send({ op: 'windows' })).windows.includes('ev'));

  await probe.send({ op: 'keep_open', label: 'ev', on: false });
  from = probe.events.length;
  await probe.send({ op: 'close', label: 'ev' });
  await probe.waitForEvent((e) => e.event === 'window' && e.kind === 'Destroyed' && e.label === 'ev', { from });
  assert.equal((await probe.send({ op: 'windows' })).windows.includes('ev'), false);

  // Destroying every window asks to exit without a code; refused here.
  await probe.send({ op: 'prevent_exit', on: true });
  from = probe.events.length;
  for (const label of (await probe.send({ op: 'windows' })).windows) await probe.send({ op: 'destroy', label });
  const asked = await probe.waitForEvent((e) => e.event === 'run' && e.kind === 'ExitRequested', { from });
  assert.equal(asked.code, undefined);
  assert.equal(asked.prevented, true);
  assert.deepEqual((await probe.send({ op: 'windows' })).windows, []);

  // An exit with a code can be refused too, and then goes through.
  from = probe.events.length;
  await probe.send({ op: 'exit', code: 4 });
  await probe.waitForEvent((e) => e.event === 'run' && e.kind === 'ExitRequested' && e.code === 4, { from });
  await probe.send({ op: 'prevent_exit', on: false });
  await probe.send({ op: 'exit', code: 5 });
  const exit = await probe.waitForEvent((e) => e.event === 'run' && e.kind === 'Exit');
  assert.equal(exit.code, 5);
  const { code } = await probe.waitForExit();
  assert.equal(code, 5);
  assert.ok(probe.events.some((e) => e.event === 'returned' && e.code === 5));
});

test('SIGTERM and SIGINT ask to exit with the code 0', async () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const p = await startProbe();
    try {
      process.kill(p.pid, signal);
      const asked = await p.waitForEvent((e) => e.event === 'run' && e.kind === 'ExitRequested');
      assert.equal(asked.code, 0, signal);
      await p.waitForEvent((e) => e.event === 'run' && e.kind === 'Exit');
      assert.equal((await p.waitForExit()).code, 0);
    } finally {
      await p.stop();
    }
  }
});

test('intercepted windows take the web context whose proxy the network layer supplies', async () => {
  // The fixture server doubles as the loopback proxy: it answers requests in
  // absolute form for any host.
  const proxy = await startFixtureServer();
  const p = await startProbe({ env: { ZANFO_PROBE_PROXY: proxy.origin } });
  try {
    const editor = 'http://editor.zanfo.invalid/editor?shell=zanfo-desktop';
    let done = await p.send({ op: 'create', options: { label: 'editor-0', url: editor, intercept: true } });
    assert.equal(done.ok, true);
    const loaded = await proxy.waitForReport((r) => r.kind === 'loaded' && r.href === editor);
    assert.equal(loaded.data.hasIpc, true, 'the page keeps its own origin and gets the call object');
    const line = proxy.requests.find((r) => r.path === '/editor');
    assert.equal(line.target, editor);
    assert.equal(line.host, 'editor.zanfo.invalid');
    assert.equal(p.events.filter((e) => e.event === 'intercept_network').length, 1);

    // The app scheme is served in that context too; a window without
    // interception loads directly.
    let from = p.events.length;
    done = await p.send({ op: 'navigate', label: 'editor-0', url: 'zanfo://localhost/index.html' });
    await p.waitForEvent((e) => reportEvent('loaded')(e) && e.args.href === 'zanfo://localhost/index.html', { from });
    done = await p.send({ op: 'create', options: { label: 'plain', url: server.url('/editor?case=direct') } });
    await server.waitForReport(loadedOn(server.url('/editor?case=direct')));
    assert.equal(server.requests.find((r) => r.target === '/editor?case=direct')?.host, `127.0.0.1:${server.port}`);
    await p.send({ op: 'create', options: { label: 'editor-1', url: editor + '&second', intercept: true } });
    await proxy.waitForReport((r) => r.kind === 'loaded' && r.href === editor + '&second');
    assert.equal(p.events.filter((e) => e.event === 'intercept_network').length, 1, 'asked once');
  } finally {
    await p.stop();
    await proxy.close();
  }
});
