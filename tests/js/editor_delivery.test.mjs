// Document delivery, shortcuts and text focus of the editor init script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakePage, plain } from './lib/fake_page.mjs';

const PDF = [0x25, 0x50, 0x44, 0x46, 0x2d, 0xff];
const RECORD = { path: '/home/u/Bilancio.pdf', name: 'Bilancio.pdf', mime: 'application/pdf', size: PDF.length };

function opened(window) {
  const seen = [];
  window.addEventListener('zanfo-desktop-open-file', (e) => seen.push(e.detail));
  return seen;
}

function addInput(document, accept) {
  const input = document.createElement('input');
  input.type = 'file';
  if (accept) input.accept = accept;
  const changes = [];
  input.addEventListener('change', (e) => changes.push(e.bubbles));
  document.body.appendChild(input);
  return { input, changes };
}

async function bytesOf(file) {
  return Array.from(new Uint8Array(await file.arrayBuffer()));
}

test('a file input created late gets the document at the next tick, the pdf input first', async () => {
  const page = fakePage({ answers: { load_open_file: { bytes: PDF } } });
  const { window, document } = page;
  const seen = opened(window);
  await window.__zanfoOpenFromPath(RECORD);
  assert.deepEqual(page.sent('load_open_file'), [{ path: RECORD.path }]);
  assert.equal(seen.length, 1, 'announced at once');
  assert.equal(seen[0].path, RECORD.path);

  await page.tick(2900);
  const plainInput = addInput(document);
  const pdfInput = addInput(document, 'application/pdf,.pdf');
  assert.equal(pdfInput.input.files.length, 0);
  await page.tick(100);
  assert.equal(pdfInput.input.files.length, 1);
  assert.equal(plainInput.input.files.length, 0);
  assert.deepEqual(pdfInput.changes, [true]);
  const file = pdfInput.input.files[0];
  assert.equal(file.name, 'Bilancio.pdf');
  assert.equal(file.type, 'application/pdf');
  assert.deepEqual(await bytesOf(file), PDF);
  assert.equal(seen.length, 2, 'announced again after the input took it');
  assert.equal(seen[1].file, file);
  assert.equal(window.__ZANFO_VEVERID_PENDING_FILE__, file);
  assert.equal(window.__ZANFO_VEVERID_CURRENT_PATH__, RECORD.path);
  await page.tick(5000);
  assert.equal(pdfInput.changes.length, 1, 'delivered once');
});

test('delivery gives up 60 s after its first try', async () => {
  for (const [at, taken] of [[59900, true], [60600, false]]) {
    const page = fakePage({ answers: { load_open_file: { bytes: PDF } } });
    const seen = opened(page.window);
    await page.window.__zanfoOpenFromPath(RECORD);
    await page.tick(at);
    const { input } = addInput(page.document, '.pdf');
    await page.tick(1000);
    assert.equal(input.files.length, taken ? 1 : 0, `input at ${at} ms`);
    assert.equal(seen.length, taken ? 2 : 1);
    assert.ok(page.window.__ZANFO_VEVERID_PENDING_FILE__, 'the File stays on window');
  }
});

test('delivery records, reply forms and failures', async () => {
  const cases = [
    { name: 'no path', record: { name: 'a.pdf' }, sends: false },
    { name: 'no record', record: null, sends: false },
    { name: 'defaults', record: { path: '/a' }, reply: { bytes: [1, 2] }, file: ['document.pdf', 'application/pdf', [1, 2]] },
    { name: 'empty file', record: { path: '/e.pdf', name: 'e.pdf' }, reply: { bytes: [] }, file: ['e.pdf', 'application/pdf', []] },
    { name: 'array reply', record: RECORD, reply: { value: [7, 8, 9] }, file: ['Bilancio.pdf', 'application/pdf', [7, 8, 9]] },
    { name: 'null reply', record: RECORD, reply: { value: null }, file: null },
    { name: 'refused', record: RECORD, reply: { reject: 'file is not in the desktop open queue' }, file: null, warns: 'file is not in the desktop open queue' },
  ];
  for (const c of cases) {
    const page = fakePage({ answers: { load_open_file: c.reply } });
    const { input } = addInput(page.document, '.pdf');
    await page.window.__zanfoOpenFromPath(c.record);
    await page.flush();
    assert.equal(page.sent('load_open_file').length, c.sends === false ? 0 : 1, c.name);
    if (c.file) {
      const f = input.files[0];
      assert.deepEqual([f.name, f.type, await bytesOf(f)], c.file, c.name);
    } else {
      assert.equal(input.files.length, 0, c.name);
    }
    const warned = page.warnings.filter((w) => w[0] === '[zanfo-desktop] apertura file non riuscita');
    assert.deepEqual(warned.map((w) => w[1]), c.warns ? [c.warns] : [], c.name);
  }
});

test('the pending document is asked once per document and delivered', async () => {
  const page = fakePage({ answers: { take_pending_open_path: { value: RECORD }, load_open_file: { bytes: PDF } } });
  const { input } = addInput(page.document, '.pdf');
  await page.flush();
  page.run();
  await page.tick(300);
  assert.equal(page.sent('take_pending_open_path').length, 1);
  assert.deepEqual(page.sent('load_open_file'), [{ path: RECORD.path }]);
  assert.equal(input.files[0].name, 'Bilancio.pdf');

  const refused = fakePage({ answers: { take_pending_open_path: { reject: 'lock poisoned' } } });
  await refused.flush();
  refused.run();
  await refused.flush();
  assert.equal(refused.sent('take_pending_open_path').length, 1);
  assert.equal(refused.sent('load_open_file').length, 0);
});

const SHORTCUTS = [
  ['p', 'file.print'], ['s', 'file.save'], ['S', 'file.saveAs', { shiftKey: true }], ['w', 'file.close'],
  ['g', 'view.goToPage'], ['[', 'view.back'], [']', 'view.forward'], ['+', 'view.zoomIn'],
  ['+', 'view.zoomIn', { shiftKey: true, code: 'Equal' }], ['=', 'view.zoomIn'], ['-', 'view.zoomOut'],
  ['0', 'view.fitPage', { code: 'Digit0' }], ['9', 'view.fitWidth', { code: 'Digit9' }], ['o', 'file.openLocal'],
  ['O', 'file.openNew', { shiftKey: true }], [',', 'edit.preferences'], ['W', 'window.close', { shiftKey: true }],
  ['1', 'view.tab.home', { code: 'Digit1' }], ['2', 'view.tab.annota', { code: 'Digit2' }],
  ['3', 'view.tab.pagina', { code: 'Digit3' }], ['4', 'view.tab.inserisci', { code: 'Digit4' }],
  ['5', 'view.tab.sicurezza', { code: 'Digit5' }], ['6', 'view.tab.visualizza', { code: 'Digit6' }],
  ['7', 'view.tab.converti', { code: 'Digit7' }], ['8', 'view.tab.anonimizza', { code: 'Digit8' }],
];

test('shortcuts: the table with Ctrl or Cmd, digits by their key, Alt refused', async () => {
  const page = fakePage();
  page.run();
  const { window } = page;
  let reached = 0;
  window.addEventListener('keydown', () => { reached += 1; });
  const press = (init) => {
    page.calls.length = 0;
    reached = 0;
    const e = page.key(init);
    const ids = page.sent('run_menu_command').map((a) => a.id);
    return { ids, consumed: e.defaultPrevented && reached === 0 };
  };
  const cases = [];
  for (const [key, id, extra] of SHORTCUTS) {
    cases.push([{ key, ctrlKey: true, ...extra }, id]);
    cases.push([{ key, metaKey: true, ...extra }, id]);
  }
  cases.push(
    [{ key: 's', code: 'KeyS', ctrlKey: true, altKey: true }, null],
    [{ key: 's', code: 'KeyS', metaKey: true, altKey: true }, null],
    [{ key: 's', code: 'KeyS' }, null],
    [{ key: '&', code: 'Digit1', ctrlKey: true }, 'view.tab.home'],
    [{ key: '1', code: 'Digit1', ctrlKey: true, shiftKey: true }, null],
    [{ key: '+', code: 'NumpadAdd', ctrlKey: true }, 'view.zoomIn'],
    [{ key: '_', code: 'Minus', ctrlKey: true, shiftKey: true }, null],
    [{ key: 'z', code: 'KeyZ', ctrlKey: true }, null],
    [{ key: 'f', code: 'KeyF', ctrlKey: true }, null],
    [{ key: 'k', code: 'KeyK', metaKey: true }, null],
    [{ key: 'c', code: 'KeyC', ctrlKey: true }, null],
  );
  for (const [init, id] of cases) {
    const { ids, consumed } = press(init);
    assert.deepEqual(ids, id ? [id] : [], JSON.stringify(init));
    assert.equal(consumed, !!id, JSON.stringify(init));
  }
  assert.equal(SHORTCUTS.length, 25);

  // A refused menu command still consumes the key.
  assert.equal(press({ key: 's', ctrlKey: true }).consumed, true);
});

test('text focus: reported on change, retried after a failure, wired once', async () => {
  const page = fakePage({
    html: `<!doctype html><body>
      <input id="text"><input id="search" type="search"><input id="ro" readonly><input id="num" type="number">
      <input id="check" type="checkbox"><input id="off" disabled><input id="mail" type="EMAIL">
      <textarea id="area"></textarea><textarea id="roarea" readonly></textarea>
      <div id="edit" contenteditable="true"><span id="inner" tabindex="0">x</span></div><button id="btn">b</button></body>`,
    answers: { set_text_focus: { value: null } },
  });
  page.run();
  await page.flush();
  assert.deepEqual(page.sent('set_text_focus'), [{ focused: false }], 'the first report is always sent');
  const { document } = page;
  const focus = async (id) => {
    page.calls.length = 0;
    document.getElementById(id).focus();
    await page.tick(1);
    return page.sent('set_text_focus').map((a) => a.focused);
  };
  const steps = [
    ['text', [true]], ['search', []], ['ro', [false]], ['num', [true]], ['check', [false]], ['area', [true]],
    ['roarea', [false]], ['mail', [true]], ['btn', [false]], ['inner', [true]], ['edit', []],
  ];
  for (const [id, sent] of steps) assert.deepEqual(await focus(id), sent, id);

  // Refused: the focusout's own report right after is sent again.
  page.answer('set_text_focus', { reject: 'lock poisoned' });
  assert.deepEqual(await focus('btn'), [false, false]);
  page.answer('set_text_focus', { value: null });
  assert.deepEqual(await focus('check'), [false], 'after a failure the same value is sent again');
  assert.deepEqual(await focus('btn'), []);
});
