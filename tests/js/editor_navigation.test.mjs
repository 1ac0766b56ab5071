// Document navigation and external links of the editor init script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakePage, plain } from './lib/fake_page.mjs';

const PAGES = Array.from({ length: 12 }, (_, i) => `<div data-page-content="${i}">page ${i + 1}</div>`).join('');
const HTML = `<!doctype html><body>
  <div class="_1Wsp_sidebarExpanded"><div class="_1Wsp_sidebarThumb" id="thumb">thumb</div></div>
  <span data-top="100">1 / 2</span><span hidden data-top="880">9 / 9</span>
  <main id="pages">${PAGES}</main>
  <div><span id="indicator" data-top="870">Pag. 3 / 12</span></div></body>`;

function navPage(options = {}) {
  const page = fakePage({ html: HTML, ...options });
  const nav = page.window.__zanfoNav;
  const indicator = page.document.getElementById('indicator');
  const show = (n) => { indicator.textContent = `Pag. ${n} / 12`; };
  const state = () => plain(nav.state());
  return { page, nav, show, state, indicator };
}

test('going to pages, back and forward keep the two stacks', () => {
  const { page, nav, show, state } = navPage();
  assert.deepEqual(state(), { page: { page: 3, count: 12 }, back: [], forward: [] });
  for (const n of [0, 13, -1, NaN]) assert.equal(nav.goTo(n), false, String(n));
  assert.deepEqual(page.scrolls, []);
  assert.equal(nav.goTo(3), true, 'the current page scrolls to its top');
  assert.deepEqual(state().back, []);
  assert.deepEqual(page.scrolls.map((s) => [s.page, s.options.block]), [[3, 'start']]);

  assert.equal(nav.goTo(7), true);
  show(7);
  nav.goTo(9);
  show(9);
  assert.deepEqual(state(), { page: { page: 9, count: 12 }, back: [3, 7], forward: [] });
  nav.back();
  assert.deepEqual(page.scrolls.at(-1).page, 7);
  show(7);
  assert.deepEqual([state().back, state().forward], [[3], [9]]);
  nav.back();
  show(3);
  nav.back(); // empty: nothing
  assert.deepEqual([state().back, state().forward], [[], [9, 7]]);
  nav.forward();
  show(7);
  assert.deepEqual([state().back, state().forward], [[3], [9]]);
  nav.goTo(12);
  assert.deepEqual([state().back, state().forward], [[3, 7], []], 'a new jump empties forward');

  // A repeated page is kept once; the 51st distinct entry drops the oldest.
  show(7);
  nav.goTo(1);
  assert.deepEqual(state().back, [3, 7]);
  for (let i = 0; i < 60; i++) {
    show(i % 2 ? 1 : 2);
    nav.goTo(i % 2 ? 2 : 1);
  }
  assert.equal(state().back.length, 50);
});

test('without a page indicator nothing moves, and travelling drops the top entry', () => {
  const { nav, state, indicator, page } = navPage();
  nav.goTo(5);
  indicator.remove();
  assert.equal(nav.goTo(2), false);
  nav.prompt({ title: 't', label: 'l', ok: 'o', cancel: 'c' });
  assert.equal(page.document.getElementById('zanfo-goto'), null);
  nav.back();
  assert.deepEqual(state(), { page: null, back: [], forward: [] });
});

test('pointer jumps count once the indicator moves within 2 s', async () => {
  const cases = [
    { name: 'thumbnail, page changes 1.5 s later', target: 'thumb', moveAt: 1500, back: [3] },
    { name: 'thumbnail, no change for 2 s', target: 'thumb', moveAt: 2600, back: [] },
    { name: 'plain click in a page', target: 'page', moveAt: 400, back: [] },
    { name: 'Ctrl-click in a page', target: 'page', ctrlKey: true, moveAt: 400, back: [3] },
    { name: 'Cmd-click in a page', target: 'page', metaKey: true, moveAt: 400, back: [3] },
  ];
  for (const c of cases) {
    const { page, show, state } = navPage();
    const target = c.target === 'thumb' ? page.document.getElementById('thumb') : page.document.querySelector('[data-page-content="4"]');
    target.dispatchEvent(new page.window.MouseEvent('pointerdown', { bubbles: true, ctrlKey: !!c.ctrlKey, metaKey: !!c.metaKey }));
    await page.tick(c.moveAt);
    show(5);
    await page.tick(400);
    assert.deepEqual(state().back, c.back, c.name);
  }
});

test('the go-to dialog: one at a time, confirmed, refused, cancelled', async () => {
  const texts = { title: 'Go to page', label: 'Page number (1\u2013{n})', ok: 'Go', cancel: 'Cancel' };
  const { page, nav, state } = navPage();
  const { document, window } = page;
  const dialog = () => document.getElementById('zanfo-goto');
  nav.prompt(texts);
  nav.prompt(texts);
  assert.equal(document.querySelectorAll('#zanfo-goto').length, 1);
  const field = dialog().querySelector('input');
  assert.equal(dialog().querySelector('[role="dialog"]').getAttribute('aria-modal'), 'true');
  assert.equal(dialog().querySelector('label').textContent, 'Page number (1\u201312)');
  assert.deepEqual([field.type, field.min, field.max, field.value], ['number', '1', '12', '3']);
  assert.equal(document.activeElement, field);
  const [cancel, ok] = dialog().querySelectorAll('button');
  assert.deepEqual([cancel.textContent, ok.textContent], ['Cancel', 'Go']);

  const enter = () => {
    const e = new window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
    field.dispatchEvent(e);
    return e.defaultPrevented;
  };
  for (const bad of ['', '0', '13']) {
    field.value = bad;
    assert.equal(enter(), true);
    assert.ok(dialog(), `"${bad}" is refused`);
    assert.equal(field.style.borderColor, 'rgb(198, 40, 40)');
  }
  field.value = '2.5';
  ok.click();
  assert.equal(dialog(), null);
  assert.deepEqual(state().back, [3]);
  assert.equal(page.scrolls.at(-1).page, 2);

  const closers = [
    ['Escape', () => dialog().querySelector('input').dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))],
    ['cancel', () => dialog().querySelectorAll('button')[0].click()],
    ['backdrop', () => dialog().dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }))],
  ];
  for (const [name, close] of closers) {
    nav.prompt(texts);
    dialog().querySelector('[role="dialog"]').dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }));
    assert.ok(dialog(), 'a press on the box keeps it');
    close();
    assert.equal(dialog(), null, name);
  }

  // Texts from outside stay text.
  nav.prompt({ ...texts, title: '<img src=x onerror=alert(1)>' });
  assert.equal(dialog().querySelector('img'), null);
  assert.ok(dialog().textContent.includes('<img src=x onerror=alert(1)>'));
});

test('find sends Ctrl+F, or Cmd+F on macOS; Alt+arrows go back and forward outside macOS', () => {
  for (const [platform, ctrlKey, metaKey] of [['Linux x86_64', true, false], ['MacIntel', false, true], ['', true, false]]) {
    const { page, nav } = navPage({ platform });
    const seen = [];
    page.document.body.addEventListener('keydown', (e) => seen.push([e.key, e.code, e.ctrlKey, e.metaKey, e.cancelable]));
    nav.find();
    assert.deepEqual(seen, [['f', 'KeyF', ctrlKey, metaKey, true]], platform);
  }
  const cases = [
    ['Linux x86_64', { key: 'ArrowLeft', altKey: true }, 'view.back'],
    ['Linux x86_64', { key: 'ArrowRight', altKey: true }, 'view.forward'],
    ['Linux x86_64', { key: 'ArrowLeft', altKey: true, shiftKey: true }, null],
    ['Linux x86_64', { key: 'ArrowLeft', altKey: true, ctrlKey: true }, null],
    ['Linux x86_64', { key: 'ArrowLeft' }, null],
    ['MacIntel', { key: 'ArrowLeft', altKey: true }, null],
  ];
  for (const [platform, init, id] of cases) {
    const { page } = navPage({ platform });
    let reached = false;
    page.window.addEventListener('keydown', () => { reached = true; });
    const e = page.key(init);
    assert.deepEqual(page.sent('run_menu_command'), id ? [{ id }] : [], JSON.stringify(init));
    assert.equal(e.defaultPrevented, !!id);
    assert.equal(reached, !id);
  }
});

test('links asked to open apart go to the shell; others open as before', async () => {
  const cases = [
    [['https://example.com/doc', '_blank', 'noopener,noreferrer'], 'https://example.com/doc'],
    [['/help?x=1#top', '_blank', 'NOOPENER'], 'https://editor.test/help?x=1#top'],
    [['mailto:a@b.c', '', 'noreferrer'], 'mailto:a@b.c'],
    [['file:///etc/passwd', '_blank', 'noopener'], 'file:///etc/passwd'],
    [['https://example.com/', '_blank'], null],
    [['https://example.com/', '_blank', 'width=300'], null],
    [['', '_blank', 'noopener'], null],
  ];
  for (const [args, sent] of cases) {
    const page = fakePage({ run: [], answers: { open_external: (a) => (a.url.startsWith('file:') ? { reject: 'schema non ammesso' } : { value: null }) } });
    const opened = [];
    const popup = { name: 'popup' };
    page.window.open = (...a) => (opened.push(a), popup);
    page.run();
    const result = page.window.open(...args);
    await page.flush();
    assert.deepEqual(page.sent('open_external'), sent ? [{ url: sent }] : [], JSON.stringify(args));
    assert.equal(result, sent ? null : popup);
    assert.deepEqual(opened, sent ? [] : [args]);
  }
});
