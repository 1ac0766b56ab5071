// The page-error logger, after the editor init script as the program injects
// them, reporting to the log sink under .invalid.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakePage } from './lib/fake_page.mjs';

function loggerPage(options = {}) {
  const page = fakePage({ run: ['editor_init', 'page_error_logger'], ...options });
  const reports = () =>
    page.fetches
      .map((f) => new URL(f.url))
      .filter((u) => u.hostname.endsWith('.invalid'))
      .map((u) => {
        assert.equal(u.protocol, 'https:');
        assert.equal(u.pathname, '/');
        return u.searchParams.get('d');
      });
  return { page, reports };
}

test('reports go to the sink, one request each, percent-encoded whole', async () => {
  const { page, reports } = loggerPage();
  const { window, document } = page;
  const sink = page.fetches.find((f) => f.url.includes('.invalid'));
  assert.equal(sink, undefined, 'nothing before an event');

  const img = document.createElement('img');
  img.src = 'https://editor.test/missing.png';
  document.body.appendChild(img);
  img.dispatchEvent(new window.Event('error'));
  window.dispatchEvent(new window.ErrorEvent('error', { message: 'boom & bust #1', filename: 'https://editor.test/a.js', lineno: 3 }));
  const reason = new window.Error('lost');
  reason.stack = 'Error: lost\n    at h (a.js:9:1)';
  for (const r of [reason, 'plain']) {
    const e = new window.Event('unhandledrejection');
    Object.defineProperty(e, 'reason', { value: r });
    window.dispatchEvent(e);
  }
  assert.deepEqual(reports(), [
    'error /editor  @ https://editor.test/missing.png:',
    'error /editor boom & bust #1 @ https://editor.test/a.js:3',
    'rejection /editor Error: lost\n    at h (a.js:9:1)',
    'rejection /editor plain',
  ]);
  const init = page.fetches.find((f) => f.url.includes('.invalid')).init;
  assert.equal(init.mode, 'no-cors');
  assert.ok(page.fetches.every((f) => !f.url.includes('.invalid') || /\?d=[^&#]*$/.test(f.url)), 'the report is one encoded value');
});

test('console errors are sent once, kept once in the console lines and still shown', () => {
  const { page, reports } = loggerPage();
  const printed = [];
  page.window._virtualConsole.on('error', (...a) => printed.push(a.length));
  const err = new page.window.Error('bad');
  err.stack = 'Error: bad\n    at k (b.js:1:1)';
  page.window.console.error(err, 'while saving');
  page.window.console.error('x'.repeat(1000));
  assert.deepEqual(reports(), ['console /editor Error: bad\n    at k (b.js:1:1) while saving', 'console /editor ' + 'x'.repeat(800)]);
  assert.equal(printed.length, 2);
  const lines = page.window.__zanfoConsoleText().split('\n').filter((l) => / ERROR /.test(l));
  assert.equal(lines.length, 2);
});

test('the ready report and the two delayed snapshots', async () => {
  const { page, reports } = loggerPage({ html: '<!doctype html><body>  Benvenuto\n\n  nel   editor <div><span>x</span></div><script></script></body>' });
  await page.tick(3000);
  await page.tick(5000);
  assert.deepEqual(reports().map((r) => /^(ready|dopo \d+ms) \/editor /.exec(r)?.[1]), ['ready', 'dopo 3000ms', 'dopo 8000ms']);
  assert.equal(reports()[0], 'ready /editor  Benvenuto nel editor x');
  assert.deepEqual(JSON.parse(reports()[1].slice('dopo 3000ms /editor '.length)), {
    text: ' Benvenuto nel editor x', nodes: 3, next: 'undefined', flight: false, online: true, scripts: 1,
  });

  // A page without a body still sends its snapshots.
  const bare = loggerPage();
  bare.page.document.body.remove();
  bare.page.window.__next_f = [];
  await bare.page.tick(8000);
  assert.deepEqual(JSON.parse(bare.reports().find((r) => r.startsWith('dopo 8000ms')).slice('dopo 8000ms /editor '.length)), {
    text: null, nodes: 0, next: 'undefined', flight: true, online: true, scripts: 0,
  });
});

test('a report that cannot be sent is not reported again', async () => {
  const { page, reports } = loggerPage();
  page.window.console.error('first');
  await page.flush();
  await page.tick(100);
  assert.deepEqual(reports().filter((r) => !r.startsWith('ready')), ['console /editor first'], 'the failed request made no report of its own');
  assert.deepEqual(page.errors, []);
  assert.ok(!page.window.__zanfoConsoleText().includes('REJECTION'));
});
