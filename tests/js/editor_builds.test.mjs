// Update banner, build and version reports, the blank-page watch and the
// ready event of the editor init script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakePage } from './lib/fake_page.mjs';

const showBanner = (page) => page.window.dispatchEvent(new page.window.CustomEvent('zanfo-desktop-update-available', { detail: { source: 'cache' } }));
const banner = (page) => page.document.getElementById('zanfo-update-banner');

test('the update banner speaks Italian or English, overlaid by the locale file', async () => {
  const cases = [
    { lang: 'it-IT', routes: { '/locales/it.json': { body: { pwa: { updateNow: 'Aggiorna' } } } }, file: '/locales/it.json', texts: ["\u00c8 disponibile un aggiornamento dell'editor.", 'Aggiorna', 'Dopo'] },
    { lang: 'fr', routes: { '/locales/en.json': { body: { other: 1 } } }, file: '/locales/en.json', texts: ['A new version of the editor is available.', 'Restart now', 'Later'] },
    { lang: 'de', routes: { '/locales/en.json': { body: { pwa: { updateAvailable: 'New editor!', updateLater: 'Not now' } } } }, file: '/locales/en.json', texts: ['New editor!', 'Restart now', 'Not now'] },
    { lang: '', language: 'it-CH', routes: {}, file: '/locales/it.json', texts: ["\u00c8 disponibile un aggiornamento dell'editor.", 'Riavvia ora', 'Dopo'] },
    { lang: 'en', routes: { '/locales/en.json': { status: 404, body: 'missing' } }, file: '/locales/en.json', texts: ['A new version of the editor is available.', 'Restart now', 'Later'] },
    { lang: 'en', routes: { '/locales/en.json': { body: '{not json' } }, file: '/locales/en.json', texts: ['A new version of the editor is available.', 'Restart now', 'Later'] },
    { lang: 'en', routes: { '/locales/en.json': { body: { pwa: { updateNow: '<img src=x onerror=alert(1)>' } } } }, file: '/locales/en.json', texts: ['A new version of the editor is available.', '<img src=x onerror=alert(1)>', 'Later'] },
  ];
  for (const c of cases) {
    const page = fakePage({ html: `<!doctype html><html lang="${c.lang}"><body></body></html>`, language: c.language ?? 'en-US', routes: c.routes });
    showBanner(page);
    await page.flush();
    assert.deepEqual(page.fetches.map((f) => new URL(f.url).pathname).filter((p) => p.startsWith('/locales')), [c.file], JSON.stringify(c));
    const bar = banner(page);
    assert.equal(bar.getAttribute('role'), 'status');
    assert.equal(bar.querySelector('img'), null);
    const [, message, now, later] = bar.children;
    assert.deepEqual([message.textContent, now.textContent, later.textContent, later.title], [...c.texts, c.texts[2]], JSON.stringify(c));
  }
});

test('one banner at a time; later removes it; restart reloads at once without a waiting worker', async () => {
  const page = fakePage();
  showBanner(page);
  showBanner(page);
  await page.flush();
  assert.equal(page.document.querySelectorAll('#zanfo-update-banner').length, 1);
  banner(page).children[3].click();
  assert.equal(banner(page), null);
  showBanner(page);
  await page.flush();
  banner(page).children[2].click();
  assert.equal(page.reloads, 1);
});

function worker(state) {
  const w = new EventTarget();
  w.state = state;
  w.posted = [];
  w.postMessage = (m) => w.posted.push(m);
  return w;
}

test('restart with a waiting worker waits for it, 30 s at most, and reloads once', async () => {
  const cases = [
    { name: 'never activates', state: 'installed', act: null, reloadAt: 30000 },
    { name: 'activates', state: 'installed', act: (w) => { w.state = 'activated'; w.dispatchEvent(new Event('statechange')); }, reloadAt: 1000 },
    { name: 'the page gets a controller', state: 'installed', act: (w, c) => c.dispatchEvent(new Event('controllerchange')), reloadAt: 1000 },
    { name: 'already active', state: 'activated', act: null, reloadAt: 0 },
  ];
  for (const c of cases) {
    const page = fakePage();
    const container = new EventTarget();
    Object.defineProperty(page.window.navigator, 'serviceWorker', { value: container, configurable: true });
    const w = worker(c.state);
    page.window.__zanfoSwWaiting = w;
    showBanner(page);
    await page.flush();
    const [, , now, later] = banner(page).children;
    now.click();
    if (c.reloadAt === 0) {
      assert.equal(page.reloads, 1, c.name);
      continue;
    }
    assert.deepEqual([now.disabled, later.disabled, now.style.opacity, now.style.cursor], [true, true, '0.7', 'progress']);
    assert.deepEqual(JSON.parse(JSON.stringify(w.posted)), [{ type: 'SKIP_WAITING' }]);
    await page.tick(c.reloadAt - 100);
    assert.equal(page.reloads, 0, c.name);
    await page.tick(100);
    if (c.act) c.act(w, container);
    assert.equal(page.reloads, 1, c.name);
    await page.tick(40000);
    if (c.act) c.act(w, container);
    assert.equal(page.reloads, 1, `${c.name}: once`);
  }
});

test('the build report sends the top-level comments and the text around the build marker', async () => {
  const long = 'x'.repeat(40);
  const cases = [
    { name: 'nothing', html: '<!doctype html><body></body>', sent: [{ loadedHtml: '' }] },
    { name: 'comments', html: '<!--build_v_ab12--><!doctype html><html><body><!-- inner --></body></html><!--tail-->', sent: [{ loadedHtml: '<!--build_v_ab12--><!--tail-->' }] },
    { name: 'marker near the start', html: `<!doctype html><body><script>0123456789build-v-77${long}${long}</script></body>`, sent: [{ loadedHtml: '0123456789build-v-77' + 'x'.repeat(54) }] },
    { name: 'marker further in', html: `<!doctype html><body><script>${long}</script><script>{"b":"build-v-9f"}${long}${long}</script></body>`, sent: [{ loadedHtml: 'x'.repeat(18) + '{"b":"build-v-9f"}' + 'x'.repeat(52) }] },
    { name: 'http page', url: 'http://127.0.0.1:9/editor', html: '<!doctype html><body></body>', sent: [] },
    { name: 'document start', readyState: 'loading', html: '<!doctype html><body></body>', sent: [] },
  ];
  for (const c of cases) {
    const page = fakePage({ html: c.html, url: c.url, readyState: c.readyState });
    await page.flush();
    assert.deepEqual(page.sent('report_build'), c.sent, c.name);
  }
  const page = fakePage();
  page.run();
  assert.equal(page.sent('report_build').length, 2, 'again at every evaluation of a loaded page');
});

test('the editor version comes from the service worker file, the details once the editor object exists', async () => {
  const cases = [
    ["self.CACHE_VERSION = '1.4.2';", '1.4.2'],
    ['const CACHE_VERSION="1.4.2"', '1.4.2'],
    ["CACHE_VERSION\t=\t'2.0.0-rc.1\"x'", '2.0.0-rc.1'],
    ["CACHE_VERSION = ''", null],
    ['nothing here', null],
  ];
  for (const [source, version] of cases) {
    const page = fakePage({ routes: { '/editor-sw.js': { body: source } } });
    await page.flush();
    const fetch = page.fetches.find((f) => f.url === 'https://editor.test/editor-sw.js');
    assert.equal(fetch.init.cache, 'no-store');
    assert.deepEqual(page.sent('report_editor_version'), version ? [{ version }] : [], source);
  }
  const missing = fakePage({ routes: { '/editor-sw.js': { status: 404, body: "CACHE_VERSION='9'" } } });
  await missing.flush();
  assert.deepEqual(missing.sent('report_editor_version'), []);

  for (const [mountAt, reported] of [[180000, true], [300000, false]]) {
    const page = fakePage({ routes: { '/editor-sw.js': { body: "CACHE_VERSION = '1.4.2'" } } });
    page.run();
    await page.tick(mountAt);
    page.window.__ZANFO_EDITOR__ = { getBuildInfo: () => ({ time: '2026-01-10T10:00:00Z', id: 'abc' }), getRadaeeVersion: () => '8.1' };
    await page.tick(4000);
    const details = { version: '1.4.2', radaee: '8.1', buildTime: '2026-01-10T10:00:00Z', buildId: 'abc' };
    assert.deepEqual(page.sent('report_editor_version'), reported ? [{ version: '1.4.2' }, details] : [{ version: '1.4.2' }], String(mountAt));
    assert.equal(page.fetches.filter((f) => f.url.endsWith('/editor-sw.js')).length, 1, 'one request per page');
  }
  const bare = fakePage({ routes: { '/editor-sw.js': { body: "CACHE_VERSION = '1'" } } });
  bare.window.__ZANFO_EDITOR__ = { getBuildInfo: () => undefined };
  await bare.tick(10);
  assert.deepEqual(bare.sent('report_editor_version').at(-1), { version: '1', radaee: null, buildTime: null, buildId: null });
});

test('a blank editor page is reloaded after 20 s, at most once in 5 minutes', async () => {
  const cases = [
    { name: 'white space only', body: '  \n\t ', reload: true },
    { name: 'a canvas', body: '<canvas></canvas>', reload: false },
    { name: 'an image', body: '<img alt="">', reload: false },
    { name: 'text', body: 'Benvenuto', reload: false },
    { name: 'reloaded 4 minutes ago', body: '', stored: -4 * 60000, reload: false },
    { name: 'reloaded 6 minutes ago', body: '', stored: -6 * 60000, reload: true },
    { name: 'unreadable time', body: '', storedText: 'soon', reload: true },
    { name: 'not an editor path', body: '', url: 'https://editor.test/login', reload: false },
    { name: 'the other editor path', body: '', url: 'https://editor.test/zanfo/editor/x', reload: true },
  ];
  for (const c of cases) {
    const page = fakePage({ url: c.url, html: `<!doctype html><body>${c.body}</body>`, run: [], answers: { debug_log: { value: null } } });
    if (c.stored !== undefined) page.window.sessionStorage.setItem('zanfo-blank-reload', String(page.clock.now + c.stored));
    if (c.storedText) page.window.sessionStorage.setItem('zanfo-blank-reload', c.storedText);
    page.run();
    page.run();
    await page.tick(19900);
    assert.equal(page.reloads, 0, c.name);
    await page.tick(100);
    assert.equal(page.reloads, c.reload ? 1 : 0, c.name);
    assert.deepEqual(page.sent('debug_log'), c.reload ? [{ message: "pagina dell'editor vuota dopo 20 s: ricarico" }] : [], c.name);
    if (c.reload) assert.equal(page.window.sessionStorage.getItem('zanfo-blank-reload'), String(page.clock.now));
  }
});

test('the ready event ends every evaluation; no service worker where the shell keeps the copy', async () => {
  const page = fakePage({ run: [] });
  let ready = 0;
  page.window.addEventListener('zanfo-desktop-ready', () => { ready += 1; });
  const registered = [];
  const container = Object.assign(new EventTarget(), { controller: null, register: (...a) => (registered.push(a), new Promise(() => {})) });
  Object.defineProperty(page.window.navigator, 'serviceWorker', { value: container, configurable: true });
  page.run();
  page.run();
  await page.flush();
  assert.equal(ready, 2);
  assert.deepEqual(registered, []);
  assert.deepEqual(page.sent('report_offline_copy'), []);

  const win = fakePage({ platform: 'Win32', run: [] });
  const winRegistered = [];
  const winContainer = Object.assign(new EventTarget(), { controller: {}, register: (...a) => (winRegistered.push(a), new Promise(() => {})) });
  Object.defineProperty(win.window.navigator, 'serviceWorker', { value: winContainer, configurable: true });
  win.run();
  win.run();
  await win.flush();
  assert.deepEqual(winRegistered.map((a) => [a[0], a[1].scope]), [['/editor-sw.js', '/editor']]);
  assert.deepEqual(win.sent('report_offline_copy'), [{ available: true }]);
});
