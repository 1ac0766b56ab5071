// The MCP console page as the router serves it: its texts, the rows of each
// trace kind, polling with its offset and resets, search, follow, copy,
// clear, the access-off banner and Escape.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appPage } from './lib/app_page.mjs';

const URL = 'zanfo://localhost/console-mcp';

// A trace the page reads through mcp_console_read: offsets count entries.
function fakeTrace(entries = []) {
  const trace = { entries: [...entries], enabled: false, reads: [] };
  trace.answers = {
    mcp_console_read: (args) => {
      trace.reads.push(args.from);
      const reset = args.from > trace.entries.length;
      const from = reset ? 0 : args.from;
      return { value: { entries: trace.entries.slice(from), next: trace.entries.length, reset } };
    },
    mcp_console_status: () => ({ value: trace.enabled }),
    mcp_console_clear: () => {
      trace.entries = [];
      return { value: null };
    },
    mcp_open_preferences: { value: null },
    'plugin:window|close': { value: null },
  };
  return trace;
}

function consolePage({ lang = 'en', entries = [], answers = {} } = {}) {
  const trace = fakeTrace(entries);
  const { page, served } = appPage(URL, { lang, answers: { ...trace.answers, ...answers } });
  const d = page.document;
  const rows = () => [...d.querySelectorAll('#elenco details.riga')];
  const cells = (row) => ({
    time: row.querySelector('.ora').textContent,
    mark: row.querySelector('.verso').textContent,
    badge: row.querySelector('.sessione').textContent,
    title: row.querySelector('.titolo b').textContent,
    preview: row.querySelector('.anteprima')?.textContent ?? '',
    info: row.querySelector('.info').textContent,
    classes: row.className,
  });
  return { page, served, trace, d, rows, cells, count: () => d.getElementById('conta').textContent };
}

const T0 = Date.UTC(2026, 0, 15, 9, 0, 0);
const request = (session, tool, args, extra = {}) => ({ ts: T0, session, kind: 'request', id: 1, client: 'claude-ai', tool, args, ...extra });
const response = (session, tool, extra = {}) => ({ ts: T0 + 1500, session, kind: 'response', id: 1, tool, ...extra });

test('texts of the language, the empty state and the banner that follows the setting', async () => {
  const { page, served, d, trace, count } = consolePage({ lang: 'de' });
  assert.equal(served.status, 200);
  assert.equal(served.headers['Content-Type'], 'text/html; charset=utf-8');
  await page.flush();
  assert.equal(d.documentElement.lang, 'de');
  assert.equal(d.title, 'MCP-Konsole');
  assert.equal(d.getElementById('titolo').textContent, 'MCP-Konsole');
  assert.equal(d.getElementById('cerca').placeholder, 'Befehle und Antworten durchsuchen');
  assert.equal(d.getElementById('l-segui').textContent, 'Mitlaufen');
  assert.equal(d.getElementById('svuota').textContent, 'Leeren');
  assert.equal(d.querySelector('#elenco .vuoto').textContent.startsWith('Noch keine MCP-Befehle.'), true);
  assert.equal(count(), '0 Einträge');
  // Access off: the banner shows; turned on and back to the window: hidden.
  const banner = d.getElementById('spento');
  assert.equal(banner.hidden, false);
  assert.equal(d.getElementById('spento-apri').textContent, 'In den Einstellungen aktivieren');
  d.getElementById('spento-apri').click();
  assert.equal(page.sent('mcp_open_preferences').length, 1);
  trace.enabled = true;
  page.window.dispatchEvent(new page.window.Event('focus'));
  await page.flush();
  assert.equal(banner.hidden, true);
  // A failing check changes nothing visible.
  page.answer('mcp_console_status', { reject: 'lock poisoned' });
  page.window.dispatchEvent(new page.window.Event('focus'));
  await page.flush();
  assert.equal(banner.hidden, true);
});

test('one row per entry, by kind', async () => {
  const entries = [
    { ts: T0, session: '77', kind: 'session', event: 'start', client: 'claude-ai', version: '1.4.0', roots: [] },
    request('77', 'pdf_merge', { inputs: ['/a.pdf', '/b.pdf'] }),
    response('77', 'pdf_merge', { ms: 999, isError: false, content: [{ type: 'text', text: 'Created /c.pdf (2 KB).\n3 pages.' }] }),
    response('77', 'pdf_render', { ms: 1000, isError: false, content: [{ type: 'image', data: 'iVBORw0K… (12 KB)', mimeType: 'image/png' }] }),
    response('77', 'pdf_info', { isError: true, content: [{ type: 'text', text: 'Access denied.' }] }),
    { ts: T0, session: '77', kind: 'list', client: 'claude-ai', tools: ['pdf_info', 'pdf_merge'], editorReady: true },
    { ts: T0, session: '77', kind: 'session', event: 'end' },
    { ts: T0, session: '77', kind: 'session', event: 'start' },
    { ts: T0, session: '77', kind: 'mystery', x: 1 },
    { ts: T0, session: '77', kind: 'request' },
  ];
  const { page, rows, cells, count } = consolePage({ entries });
  await page.flush();
  const got = rows().map(cells);
  const pick = ({ mark, title, preview, info }) => [mark, title, preview, info];
  assert.deepEqual(got.map(pick), [
    ['•', 'Session opened by claude-ai', 'Zanfo 1.4.0', ''],
    ['→', 'pdf_merge', '{"inputs":["/a.pdf","/b.pdf"]}', 'claude-ai'],
    ['←', 'pdf_merge', 'Created /c.pdf (2 KB).', '999 ms'],
    ['←', 'pdf_render', '[image iVBORw0K… (12 KB)]', '1.0 s'],
    ['←', 'pdf_info — error', 'Access denied.', ''],
    ['≡', 'Tool list (2)', 'pdf_info, pdf_merge', 'claude-ai'],
    ['•', 'Session closed', '', ''],
    ['•', 'Session opened by ?', 'Zanfo ', ''],
    ['?', 'mystery', '', ''],
    ['→', '', '{}', ''],
  ]);
  assert.match(got[4].classes, /\briga\b.*\bresponse\b.*\berrore\b/);
  assert.doesNotMatch(got[2].classes, /errore/);
  assert.equal(got[0].time, new Date(T0).toLocaleTimeString('en', { hour: '2-digit', minute: '2-digit', second: '2-digit' }));
  assert.equal(count(), '10 entries');

  // The detail block appears once, on first opening.
  const row = rows()[2];
  row.open = true;
  row.dispatchEvent(new page.window.Event('toggle'));
  row.open = false;
  row.dispatchEvent(new page.window.Event('toggle'));
  row.open = true;
  row.dispatchEvent(new page.window.Event('toggle'));
  assert.equal(row.querySelectorAll('pre').length, 1);
  assert.equal(row.querySelector('pre').textContent, 'Created /c.pdf (2 KB).\n3 pages.');
  const other = rows()[8];
  other.open = true;
  other.dispatchEvent(new page.window.Event('toggle'));
  assert.equal(other.querySelector('pre').textContent, '{\n  "x": 1\n}');
});

test('polling reads on from the offset, resets start over, and a stale answer adds nothing', async () => {
  const { page, trace, rows, cells } = consolePage({ entries: [request('a', 'pdf_info', {}), request('b', 'pdf_text', {})] });
  await page.flush();
  assert.deepEqual(rows().map((r) => cells(r).badge), ['#1', '#2']);
  trace.entries.push(response('a', 'pdf_info', { ms: 5, content: [] }));
  await page.tick(1000);
  assert.deepEqual(trace.reads, [0, 2]);
  assert.deepEqual(rows().map((r) => cells(r).badge), ['#1', '#2', '#1']);
  await page.tick(1000);
  assert.equal(rows().length, 3);

  // Rotated: the file is shorter than the offset; numbering starts again.
  trace.entries = [request('c', 'pdf_merge', {})];
  await page.tick(1000);
  assert.deepEqual(rows().map((r) => [cells(r).badge, cells(r).title]), [['#1', 'pdf_merge']]);

  // Two reads from the same offset (the first slow): the late one is dropped.
  let release = null;
  page.answer('mcp_console_read', (args) => {
    trace.reads.push(args.from);
    const value = { entries: trace.entries.slice(args.from), next: trace.entries.length, reset: false };
    if (release === null) return { value: new Promise((resolve) => (release = () => resolve(value))) };
    return { value };
  });
  trace.entries.push(request('c', 'pdf_split', {}));
  await page.tick(1000);
  await page.tick(1000);
  assert.equal(rows().length, 2);
  release();
  await page.flush();
  assert.deepEqual(rows().map((r) => cells(r).title), ['pdf_merge', 'pdf_split']);

  // A failing read is logged and polling goes on.
  page.answer('mcp_console_read', { reject: 'boom' });
  await page.tick(3000);
  assert.equal(rows().length, 2);
});

test('search finds words inside closed rows; the count follows the filter', async () => {
  const { page, d, rows, count } = consolePage({
    entries: [request('s', 'pdf_merge', { output_path: '/home/anna/Quarterly-Report.pdf' }), request('s', 'pdf_info', { path: '/x.pdf' })],
  });
  await page.flush();
  const search = d.getElementById('cerca');
  search.value = '  quarterly-REPORT ';
  search.dispatchEvent(new page.window.Event('input'));
  assert.deepEqual(rows().map((r) => r.hidden), [false, true]);
  assert.equal(count(), '1 entries');
  search.value = '';
  search.dispatchEvent(new page.window.Event('input'));
  assert.equal(count(), '2 entries');
});

test('following: new rows scroll into view unless the user scrolled up', async () => {
  const { page, d, trace, rows } = consolePage({ entries: [request('s', 'a', {})] });
  await page.flush();
  const list = d.getElementById('elenco');
  const height = 1000;
  Object.defineProperty(list, 'scrollHeight', { get: () => height, configurable: true });
  Object.defineProperty(list, 'clientHeight', { get: () => 300, configurable: true });
  const follow = d.getElementById('segui');
  const add = async () => {
    trace.entries.push(request('s', 'b', {}));
    await page.tick(1000);
  };
  assert.equal(follow.checked, true);
  list.scrollTop = 100;
  await add();
  assert.equal(list.scrollTop, height);
  follow.checked = false;
  list.scrollTop = 100;
  await add();
  assert.equal(list.scrollTop, 100);
  list.scrollTop = height - 300 - 39;  // within 40 px of the end
  await add();
  assert.equal(list.scrollTop, height);
  assert.equal(rows().length, 4);
});

test('clear asks first, empties the page and numbers sessions from #1 again', async () => {
  const { page, d, trace, rows, cells, count } = consolePage({ lang: 'it', entries: [request('a', 'x', {}), request('b', 'y', {})] });
  await page.flush();
  const asked = [];
  let yes = false;
  page.window.confirm = (text) => {
    asked.push(text);
    return yes;
  };
  d.getElementById('svuota').click();
  await page.flush();
  assert.equal(page.sent('mcp_console_clear').length, 0);
  assert.equal(rows().length, 2);
  yes = true;
  d.getElementById('svuota').click();
  await page.flush();
  assert.deepEqual(asked, Array(2).fill('Svuotare il tracciato MCP? Comandi e risposte registrati finora verranno cancellati.'));
  assert.equal(rows().length, 0);
  assert.equal(count(), '0 righe');
  trace.entries.push(request('b', 'z', {}));
  await page.tick(1000);
  assert.equal(trace.reads.at(-1), 0);
  assert.deepEqual(rows().map((r) => cells(r).badge), ['#1']);

  // A failed clear empties the page all the same; the next read brings back what is left.
  page.answer('mcp_console_clear', { reject: 'Permission denied (os error 13)' });
  d.getElementById('svuota').click();
  await page.flush();
  assert.equal(rows().length, 0);
  await page.tick(1000);
  assert.equal(rows().length, 1);
});

test('copy puts every entry on the clipboard, filtered or not', async () => {
  const entries = [
    request('9', 'pdf_info', { path: '/a.pdf' }),
    response('9', 'pdf_info', { ms: 12, content: [{ type: 'text', text: 'Two pages.' }], structured: { pages: 2 } }),
    // A line of an older trace names it structuredContent.
    response('9', 'pdf_info', { ms: 12, content: [{ type: 'text', text: 'One page.' }], structuredContent: { pages: 1 } }),
  ];
  const { page, d } = consolePage({ entries });
  await page.flush();
  const copied = [];
  Object.defineProperty(page.window.navigator, 'clipboard', {
    configurable: true,
    value: { writeText: (t) => (copied.push(t), page.window.Promise.resolve()) },
  });
  const search = d.getElementById('cerca');
  search.value = 'nothing matches this';
  search.dispatchEvent(new page.window.Event('input'));
  const button = d.getElementById('copia');
  button.click();
  await page.flush();
  assert.deepEqual(copied, [
    '2026-01-15T09:00:00.000Z [#1] request pdf_info\n{\n  "path": "/a.pdf"\n}\n\n' +
      '2026-01-15T09:00:01.500Z [#1] response pdf_info\nTwo pages.\n\n{\n  "pages": 2\n}\n\n' +
      '2026-01-15T09:00:01.500Z [#1] response pdf_info\nOne page.\n\n{\n  "pages": 1\n}',
  ]);
  assert.equal(button.textContent, 'Copied');
  await page.tick(1500);
  assert.equal(button.textContent, 'Copy');
});

test('Escape closes the window, except from the search box', async () => {
  const { page, d } = consolePage();
  await page.flush();
  const key = (target) => target.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  const search = d.getElementById('cerca');
  search.focus();
  key(search);
  assert.equal(page.sent('plugin:window|close').length, 0);
  search.blur();
  key(d.body);
  assert.equal(page.sent('plugin:window|close').length, 1);
});
