// Console capture and the signed-in account of the editor init script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakePage } from './lib/fake_page.mjs';

function consolePage() {
  const page = fakePage();
  const printed = [];
  // What reaches the page's real console (jsdom's virtual console).
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    page.window._virtualConsole.on(level, (...args) => printed.push([level, args.join(' ')]));
  }
  const lines = () => {
    const t = page.window.__zanfoConsoleText();
    return t === '' ? [] : t.split('\n');
  };
  const messages = () => lines().map((l) => l.replace(/^\S+ /, ''));
  return { page, printed, lines, messages, console: page.window.console };
}

test('console lines: format, levels, the 1000-line and 2000-character limits', () => {
  const { page, lines, messages, console } = consolePage();
  assert.equal(page.window.__zanfoConsoleText(), '');
  console.log('hello', 42);
  console.info('i');
  console.warn('w');
  console.error('e');
  console.debug('d');
  assert.deepEqual(lines(), [
    '2026-01-15T09:00:00.000Z LOG hello 42',
    '2026-01-15T09:00:00.000Z INFO i',
    '2026-01-15T09:00:00.000Z WARN w',
    '2026-01-15T09:00:00.000Z ERROR e',
    '2026-01-15T09:00:00.000Z DEBUG d',
  ]);
  const cycle = { a: 1 };
  cycle.self = cycle;
  const bare = new page.window.Error('bare');
  bare.stack = undefined;
  const cases = [
    [[{ a: 1 }, 'text'], '{"a":1} text'],
    [[cycle, 'x'], '[object Object] x'],
    [[undefined, () => 1, null], '  null'],
    [[bare], 'Error: bare'],
    [['x'.repeat(2500)], 'x'.repeat(2000) + '\u2026'],
  ];
  for (const [args, message] of cases) {
    console.log(...args);
    assert.equal(messages().at(-1), 'LOG ' + message);
  }
  const err = new page.window.TypeError('bad');
  err.stack = 'TypeError: bad\n    at f (app.js:1:2)';
  console.error(err, 'while saving');
  assert.ok(page.window.__zanfoConsoleText().endsWith(' ERROR TypeError: bad\n    at f (app.js:1:2) while saving'));

  for (let i = 1; i <= 1001; i++) console.log('m' + i);
  const all = messages();
  assert.equal(all.length, 1000);
  assert.equal(all[0], 'LOG m2');
  assert.equal(all.at(-1), 'LOG m1001');
});

test('console layers: the page silencing or wrapping a function keeps the capture', () => {
  const { printed, messages, console, page } = consolePage();
  // The editor silences its console in production.
  console.log = function () {};
  console.log('quiet');
  assert.deepEqual(messages(), ['LOG quiet']);
  assert.deepEqual(printed, []);

  // A wrapper that reads the function, assigns its own and calls what it read.
  const read = console.warn;
  let wrapped = 0;
  console.warn = function (...args) {
    wrapped += 1;
    return read.apply(this, args);
  };
  console.warn('once');
  assert.equal(wrapped, 1);
  assert.deepEqual(messages().at(-1), 'WARN once');
  assert.deepEqual(printed, [['warn', 'once']]);
  console.warn = read; // unwrapping removes its layer
  console.warn('again');
  assert.equal(wrapped, 1);
  assert.deepEqual(printed, [['warn', 'once'], ['warn', 'again']]);
  console.warn = read; // only the first layer left: nothing changes
  console.warn('still');
  assert.deepEqual(printed.at(-1), ['warn', 'still']);

  // A layer logging at another level is recorded at that level; an exception
  // of a layer reaches the caller and the depth is restored.
  const info = console.info;
  console.info = function (m) {
    console.debug('inside ' + m);
    throw new Error('layer failed');
  };
  assert.throws(() => console.info('outer'), /layer failed/);
  assert.deepEqual(messages().slice(-2), ['INFO outer', 'DEBUG inside outer']);
  console.info = info;
  console.info('after');
  assert.equal(messages().at(-1), 'INFO after');

  // A second evaluation adds no second capture.
  page.run();
  console.error('one');
  assert.equal(messages().filter((m) => m === 'ERROR one').length, 1);
});

test('uncaught errors and unhandled rejections are recorded', () => {
  const { page, messages } = consolePage();
  const { window } = page;
  const error = new window.Error('kaput');
  error.stack = 'Error: kaput\n    at g (app.js:12:3)';
  window.dispatchEvent(new window.ErrorEvent('error', { message: 'Uncaught Error: kaput', filename: 'https://editor.test/app.js', lineno: 12, error }));
  assert.ok(window.__zanfoConsoleText().endsWith(' UNCAUGHT Uncaught Error: kaput @ https://editor.test/app.js:12\nError: kaput\n    at g (app.js:12:3)'));
  window.dispatchEvent(new window.Event('error'));
  assert.equal(messages().at(-1), 'UNCAUGHT  @ :');
  const rejection = new window.Event('unhandledrejection');
  Object.defineProperty(rejection, 'reason', { value: 'boom' });
  window.dispatchEvent(rejection);
  assert.equal(messages().at(-1), 'REJECTION boom');
});

const token = (payload) =>
  ['eyJhbGciOiJIUzI1NiJ9', Buffer.from(JSON.stringify(payload)).toString('base64url'), 'c2ln'].join('.');
const cookieValue = (v) => encodeURIComponent(typeof v === 'string' ? v : JSON.stringify(v));

test('the signed-in account from the sign-in cookies', () => {
  const user = { sub: 'u1', email: 'anna@example.com' };
  const cases = [
    { name: 'no cookie', cookies: [], email: null, info: { signedIn: false, email: null } },
    { name: 'a list with one token', cookies: [['hexclave-access', ['not-a-token', token(user)]]], email: user.email, info: { signedIn: true, email: user.email } },
    { name: 'one bare token', cookies: [['hexclave-access', token(user)]], email: user.email, info: { signedIn: true, email: user.email } },
    { name: 'anonymous', cookies: [['hexclave-access', [token({ ...user, is_anonymous: true })]]], email: null, info: { signedIn: false, email: null } },
    { name: 'no e-mail', cookies: [['hexclave-access', [token({ sub: 'u2', email: null })]]], email: null, info: { signedIn: true, email: null } },
    { name: 'no sub: the older cookie', cookies: [['hexclave-access', [token({ email: 'x@y.z' })]], ['stack-access', [token({ sub: 'u3', email: 'old@y.z' })]]], email: 'old@y.z', info: { signedIn: true, email: 'old@y.z' } },
    { name: 'not UTF-8 text in the token', cookies: [['hexclave-access', token({ sub: 's', email: 'j\u00fcrgen@example.de' })]], email: 'j\u00fcrgen@example.de', info: { signedIn: true, email: 'j\u00fcrgen@example.de' } },
    // A malformed encoding fails the whole lookup: the page query answers null.
    { name: 'malformed encoding before the older cookie', raw: ['hexclave-access=%E0%A4%A', `stack-access=${cookieValue([token(user)])}`], email: null, info: null },
    { name: 'only a malformed cookie', raw: ['hexclave-access=%zz'], email: null, info: null },
    { name: 'a malformed older cookie after a token', raw: [`hexclave-access=${cookieValue([token(user)])}`, 'stack-access=%zz'], email: user.email, info: { signedIn: true, email: user.email } },
  ];
  // What the native page query receives: the answer, or null when it throws.
  const query = (fn) => {
    try {
      return fn();
    } catch {
      return null;
    }
  };
  for (const c of cases) {
    const page = fakePage();
    const { window } = page;
    for (const [name, value] of c.cookies ?? []) window.document.cookie = `${name}=${cookieValue(value)}`;
    for (const raw of c.raw ?? []) window.document.cookie = raw;
    assert.equal(query(() => window.__zanfoAccountEmail()), c.email, c.name);
    const info = query(() => window.__zanfoAccountInfo());
    assert.equal(info, c.info === null ? null : JSON.stringify(c.info), c.name);
  }
  // The throw is the lookup's own, not a fall-back to the older cookie.
  const page = fakePage();
  page.window.document.cookie = 'hexclave-access=%E0%A4%A';
  assert.throws(() => page.window.__zanfoAccountEmail(), (e) => e.name === 'URIError');
});
