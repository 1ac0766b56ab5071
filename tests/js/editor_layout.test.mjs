// Side panels, zoom gestures and compact mode of the editor init script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakePage } from './lib/fake_page.mjs';

const EDITOR = `<!doctype html><body>
  <aside id="left" class="_1WspoW_sidebarExpanded"><div class="_1WspoW_sidebarThumbs" id="thumbs">t</div></aside>
  <aside id="right" class="Shell_module__propPaneExpanded"><button class="Shell_module__propPaneClose" id="closeProps">x</button></aside>
  <div class="ribbon"><span id="fitGroup"><button id="fitPage"><svg class="lucide lucide-maximize"></svg></button><button id="fitWidth"><svg class="lucide lucide-columns-2"></svg></button></span>
    <span><button id="sideBySide"><svg class="lucide lucide-columns-2"></svg></button></span>
    <button id="zoomIn"><svg class="lucide lucide-zoom-in"></svg></button><button id="plainPlus"><svg class="lucide lucide-plus"></svg></button></div>
  <div class="status-bar-zoom"><button id="barPlus"><svg class="lucide-plus"></svg></button>
    <input class="status-bar-zoom-slider" type="range" min="25" max="400" value="100"></div>
  <div data-pageidx="0">page</div></body>`;

const PANEL = { 'view.toggleLeftPane': ['left', 'sidebar', '_1WspoW_'], 'view.toggleProperties': ['right', 'propPane', 'Shell_module__'] };

// The editor: toggles a panel on its page command, records the others.
function layoutPage({ prefs = { left: true, right: true }, width = 1400, html = EDITOR, zoom = { mode: 'fitPage' } } = {}) {
  const answers = {
    panel_preferences: prefs === 'never' ? { never: true } : { value: prefs },
    report_panels: { value: null },
    report_zoom: { value: null },
    update_menu: { value: null },
    zoom_on_open: { value: zoom },
  };
  const page = fakePage({ html, width, run: [], answers });
  const commands = [];
  page.window.addEventListener('zanfo-desktop-command', (e) => {
    commands.push(e.detail);
    const panel = PANEL[e.detail];
    if (panel) setPanel(page, panel[0], !isOpen(page, panel[0]));
  });
  page.run();
  return { page, commands, reports: () => page.sent('report_panels'), zooms: () => page.sent('report_zoom') };
}

function isOpen(page, side) {
  return /Expanded/.test(page.document.getElementById(side).className);
}
function setPanel(page, side, open) {
  const el = page.document.getElementById(side);
  el.className = el.className.replace(/(Expanded|Collapsed)/, open ? 'Expanded' : 'Collapsed');
}
function press(page, id) {
  page.document.getElementById(id).dispatchEvent(new page.window.MouseEvent('pointerdown', { bubbles: true }));
}

test('panels: restored once when drawn, user changes saved, the editor left alone', async () => {
  const { page, commands, reports } = layoutPage({ prefs: { left: false, right: true } });
  await page.tick(200);
  assert.deepEqual(commands, ['view.toggleLeftPane'], 'the saved closed state comes back with one toggle');
  assert.equal(isOpen(page, 'left'), false);
  assert.deepEqual(reports(), [
    { left: true, right: true, save: false },
    { left: false, right: true, save: false },
  ]);

  // The editor opens the left panel again by itself: it stays, nothing saved.
  setPanel(page, 'left', true);
  await page.tick(100);
  assert.deepEqual(commands.length, 1);
  assert.deepEqual(reports().at(-1), { left: true, right: true, save: false });

  // Closing the properties with their own button within 1.5 s of the press.
  press(page, 'closeProps');
  await page.tick(700);
  setPanel(page, 'right', false);
  await page.tick(100);
  assert.deepEqual(reports().at(-1), { left: true, right: false, save: true });

  // The editor opens the properties for a selected annotation: not the user's.
  await page.tick(2000);
  setPanel(page, 'right', true);
  await page.tick(100);
  assert.deepEqual(reports().at(-1), { left: true, right: true, save: false });
  assert.equal(isOpen(page, 'right'), true);

  // The menu item counts as the user's; the block's own toggles never do.
  page.window.dispatchEvent(new page.window.CustomEvent('zanfo-desktop-command', { detail: 'view.toggleLeftPane' }));
  await page.tick(100);
  assert.deepEqual(reports().at(-1), { left: false, right: true, save: true });

  // A panel that disappears is reported as not present, and restored when drawn anew.
  const left = page.document.getElementById('left');
  left.remove();
  await page.tick(100);
  assert.deepEqual(reports().at(-1), { left: null, right: true, save: false });
  left.className = '_1WspoW_sidebarExpanded';
  page.document.body.prepend(left);
  await page.tick(200);
  assert.equal(isOpen(page, 'left'), false, 'the saved (user) choice: closed');
});

test('panels without saved preferences are never restored, and user changes are saved', async () => {
  const { page, commands, reports } = layoutPage({ prefs: { left: null, right: null } });
  await page.tick(200);
  assert.deepEqual(commands, []);
  press(page, 'thumbs');
  setPanel(page, 'left', false);
  await page.tick(100);
  assert.deepEqual(reports().at(-1), { left: false, right: true, save: true });
});

test('an unanswered preference question is asked again after 3 s', async () => {
  const { page } = layoutPage({ prefs: 'never' });
  await page.tick(1000);
  setPanel(page, 'left', false);
  await page.tick(100);
  assert.equal(page.sent('panel_preferences').length, 1);
  await page.tick(3000);
  setPanel(page, 'left', true);
  await page.tick(100);
  assert.equal(page.sent('panel_preferences').length, 2);
});

test('zoom gestures: only trusted user gestures are reported, once per burst', async () => {
  const { page, zooms } = layoutPage();
  const { window, document } = page;
  const slider = document.querySelector('.status-bar-zoom-slider');
  const click = (id, trusted = true) => {
    const e = new window.MouseEvent('click', { bubbles: true });
    if (trusted) page.trusted(document.getElementById(id).firstElementChild, e);
    else document.getElementById(id).firstElementChild.dispatchEvent(e);
  };
  const cases = [
    ['fit-page icon', () => click('fitPage'), [{ mode: 'fitPage', percent: null }]],
    ['fit-width beside fit page', () => click('fitWidth'), [{ mode: 'fitWidth', percent: null }]],
    ['the same icon alone', () => click('sideBySide'), []],
    ['zoom in', () => click('zoomIn'), [{ mode: 'zoom', percent: 100 }]],
    ['plus of the status bar', () => click('barPlus'), [{ mode: 'zoom', percent: 100 }]],
    ['plus elsewhere', () => click('plainPlus'), []],
    ['synthetic click', () => click('fitPage', false), []],
    ['Ctrl+wheel burst', () => {
      for (let i = 0; i < 5; i++) page.trusted(slider, new window.WheelEvent('wheel', { bubbles: true, ctrlKey: true }));
      slider.value = '180';
    }, [{ mode: 'zoom', percent: 180 }]],
    ['wheel without Ctrl', () => page.trusted(slider, new window.WheelEvent('wheel', { bubbles: true })), []],
    ['slider moved', () => { slider.value = '140'; page.trusted(slider, new window.Event('input', { bubbles: true })); }, [{ mode: 'zoom', percent: 140 }]],
    // Ctrl+- is a shortcut of the shell: it comes back as the page command.
    ['Ctrl+-', () => page.trusted(document.body, new window.KeyboardEvent('keydown', { key: '-', ctrlKey: true, bubbles: true })), []],
    ['Ctrl+Shift with =', () => page.trusted(document.body, new window.KeyboardEvent('keydown', { key: '=', ctrlKey: true, shiftKey: true, bubbles: true })), [{ mode: 'zoom', percent: 140 }]],
    ['Ctrl+Alt+-', () => page.trusted(document.body, new window.KeyboardEvent('keydown', { key: '-', ctrlKey: true, altKey: true, bubbles: true })), []],
    ['menu fit width', () => window.dispatchEvent(new window.CustomEvent('zanfo-desktop-command', { detail: 'view.fitWidth' })), [{ mode: 'fitWidth', percent: null }]],
    ['menu zoom out', () => window.dispatchEvent(new window.CustomEvent('zanfo-desktop-command', { detail: 'view.zoomOut' })), [{ mode: 'zoom', percent: 140 }]],
    ['menu toggle', () => window.dispatchEvent(new window.CustomEvent('zanfo-desktop-command', { detail: 'view.toggleLeftPane' })), []],
  ];
  await page.tick(100);
  for (const [name, act, sent] of cases) {
    const before = zooms().length;
    act();
    await page.tick(200);
    assert.equal(zooms().length, before, `${name}: not before the editor applied it`);
    await page.tick(400);
    assert.deepEqual(zooms().slice(before), sent, name);
  }
});

test('the opening zoom is applied once a new document has settled', async () => {
  const cases = [
    { zoom: { mode: 'fitPage' }, slider: '100', commands: [], value: '100' },
    { zoom: { mode: 'fitPage' }, slider: '150', commands: ['view.fitPage'], value: '150' },
    { zoom: { mode: 'percent', percent: 150 }, slider: '150', commands: [], value: '150', events: 0 },
    { zoom: { mode: 'percent', percent: 150 }, slider: '100', commands: [], value: '150', events: 2 },
    { zoom: { mode: 'fitWidth' }, slider: '100', commands: ['view.fitWidth'], value: '100' },
  ];
  for (const c of cases) {
    const { page, commands, zooms } = layoutPage({ zoom: c.zoom });
    const slider = page.document.querySelector('.status-bar-zoom-slider');
    slider.value = c.slider;
    let events = 0;
    slider.addEventListener('input', () => { events += 1; });
    slider.addEventListener('change', () => { events += 1; });
    await page.tick(200);
    commands.length = 0;
    page.window.__ZANFO_VEVERID__.setMenuState({ hasDoc: false });
    page.window.__ZANFO_VEVERID__.setMenuState({ hasDoc: true });
    page.window.__ZANFO_VEVERID__.setMenuState({ hasDoc: true });
    await page.tick(350);
    assert.equal(page.sent('zoom_on_open').length, 0, 'readiness must last 400 ms');
    await page.tick(200);
    assert.equal(page.sent('zoom_on_open').length, 1, JSON.stringify(c.zoom));
    assert.deepEqual(commands, c.commands, JSON.stringify(c));
    assert.equal(slider.value, c.value);
    if (c.events !== undefined) assert.equal(events, c.events);
    await page.tick(1000);
    assert.deepEqual(zooms(), [], 'own commands are not reported');
  }

  // A document that never settles gets no opening zoom.
  const { page } = layoutPage({ html: '<!doctype html><body><input class="status-bar-zoom-slider" value="100"></body>' });
  page.window.__zanfoZoomOnOpen();
  await page.tick(25000);
  assert.equal(page.sent('zoom_on_open').length, 0);
  assert.equal([...page.clock.timers.values()].filter((t) => t.interval === 100).length, 0, 'the wait stopped');
});

test('compact mode: narrow windows close the panels and fit the width', async () => {
  for (const [width, compact] of [[959, true], [960, false], [0, false]]) {
    const { page } = layoutPage({ width });
    assert.equal(page.window.__zanfoCompact, compact, String(width));
  }
  const { page, commands, zooms } = layoutPage({ zoom: { mode: 'percent', percent: 130 } });
  const slider = page.document.querySelector('.status-bar-zoom-slider');
  await page.tick(200);
  page.window.__zanfoZoomOnOpen();
  await page.tick(600);
  assert.equal(slider.value, '130');
  commands.length = 0;

  page.setWidth(800);
  await page.tick(150);
  assert.deepEqual(commands, ['view.toggleLeftPane', 'view.toggleProperties']);
  await page.tick(350);
  assert.deepEqual(commands.slice(2), ['view.fitWidth']);
  page.setWidth(700);
  await page.tick(500);
  assert.deepEqual(commands.slice(3), ['view.fitWidth'], 'every resize fits the width again');

  // Widening puts the panels back and the scale the window had.
  slider.value = '90';
  page.setWidth(1200);
  await page.tick(500);
  assert.deepEqual(commands.slice(4), ['view.toggleLeftPane', 'view.toggleProperties']);
  assert.equal(slider.value, '130');
  assert.equal(isOpen(page, 'left') && isOpen(page, 'right'), true);
  assert.equal(zooms().length, 0, 'nothing compact mode does is saved');

  // A zoom chosen while compact stops the fitting and stays after widening.
  page.setWidth(900);
  await page.tick(500);
  commands.length = 0;
  slider.value = '200';
  page.trusted(slider, new page.window.WheelEvent('wheel', { bubbles: true, ctrlKey: true }));
  await page.tick(600);
  assert.deepEqual(zooms(), [{ mode: 'zoom', percent: 200 }]);
  page.setWidth(850);
  await page.tick(500);
  assert.deepEqual(commands, []);
  page.setWidth(1300);
  await page.tick(500);
  assert.deepEqual(commands, ['view.toggleLeftPane', 'view.toggleProperties']);
  assert.equal(slider.value, '200');
});
