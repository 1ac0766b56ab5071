// Download notices, the application update offer and the tutorials offer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakePage } from './lib/fake_page.mjs';

const TEXTS = { done: 'Download complete', failed: 'Download failed', open: 'Open with the default app', reveal: 'Show in folder', close: 'Close' };
const notice = (name, extra = {}) => ({ ok: true, name, path: `/home/u/Downloads/${name}`, texts: TEXTS, ...extra });
const cards = (document) => [...(document.getElementById('zanfo-download-stack')?.children ?? [])];
const cardName = (card) => card.children[1].firstElementChild.textContent;

test('download cards stack, newest lowest, and leave 10 s after they appear or the pointer leaves', async () => {
  const page = fakePage();
  const { window, document } = page;
  window.__zanfoDownloadNotice(notice('a.pdf'));
  await page.tick(3000);
  window.__zanfoDownloadNotice(notice('b.pdf'));
  await page.tick(3000);
  window.__zanfoDownloadNotice(notice('c.pdf'));
  assert.deepEqual(cards(document).map(cardName), ['a.pdf', 'b.pdf', 'c.pdf']);
  const b = cards(document)[1];
  await page.tick(1000); // 7 s
  b.dispatchEvent(new window.MouseEvent('mouseenter'));
  const at = (ms) => page.tick(ms).then(() => cards(document).map(cardName));
  assert.deepEqual(await at(3100), ['b.pdf', 'c.pdf'], 'a at 10 s');
  assert.deepEqual(await at(6000), ['b.pdf'], 'c at 16 s, b held by the pointer');
  b.dispatchEvent(new window.MouseEvent('mouseleave'));
  assert.deepEqual(await at(9900), ['b.pdf']);
  assert.deepEqual(await at(200), [], 'b 10 s after the pointer left');
  const stack = document.getElementById('zanfo-download-stack');
  assert.equal(stack.style.zIndex, '2147483001');
});

test('card kinds: success with actions, success without a path, failure', () => {
  const cases = [
    { name: 'ok', notice: notice('r.pdf'), bar: 'rgb(46, 125, 50)', title: TEXTS.done, link: true },
    { name: 'no path', notice: notice('r.pdf', { path: '' }), bar: 'rgb(46, 125, 50)', title: TEXTS.done, link: false },
    { name: 'failed', notice: notice('r.pdf', { ok: false }), bar: 'rgb(198, 40, 40)', title: TEXTS.failed, link: false },
  ];
  for (const c of cases) {
    const page = fakePage();
    page.window.__zanfoDownloadNotice(c.notice);
    const [card] = cards(page.document);
    assert.equal(card.getAttribute('role'), 'status');
    assert.equal(card.style.borderLeftColor, c.bar, c.name);
    assert.equal(card.firstElementChild.firstElementChild.textContent, c.title, c.name);
    assert.equal(!!card.querySelector('a'), c.link, c.name);
    assert.equal(card.querySelectorAll('button').length, c.link ? 2 : 1, c.name);
    const close = card.querySelector('button');
    assert.deepEqual([close.textContent, close.title, close.getAttribute('aria-label')], ['\u00d7', 'Close', 'Close']);
  }
});

test('a name from outside is shown as text, and the actions send their command and remove the card', async () => {
  const name = '<img src=x onerror=alert(1)>.pdf';
  const page = fakePage({ answers: { open_download: { reject: 'file non scaricato in questa sessione' }, reveal_download: { value: null } } });
  const { window, document } = page;
  window.__zanfoDownloadNotice(notice(name, { texts: { ...TEXTS, done: '<b>done</b>' } }));
  const stack = document.getElementById('zanfo-download-stack');
  assert.equal(stack.querySelector('img, b'), null);
  const link = stack.querySelector('a');
  assert.equal(link.textContent, name);
  assert.equal(link.title, TEXTS.open);
  assert.equal(link.getAttribute('href'), '#');
  const click = new window.MouseEvent('click', { bubbles: true, cancelable: true });
  link.dispatchEvent(click);
  assert.equal(click.defaultPrevented, true);
  await page.flush();
  assert.deepEqual(page.sent('open_download'), [{ path: `/home/u/Downloads/${name}` }]);
  assert.deepEqual(cards(document), [], 'gone although the shell refused');

  window.__zanfoDownloadNotice(notice('b.pdf'));
  const folder = stack.querySelectorAll('button')[1];
  assert.equal(folder.getAttribute('aria-label'), TEXTS.reveal);
  assert.equal(folder.querySelector('svg').getAttribute('aria-hidden'), 'true');
  folder.click();
  assert.deepEqual(page.sent('reveal_download'), [{ path: '/home/u/Downloads/b.pdf' }]);
  assert.deepEqual(cards(document), []);

  // Without a body the notice is lost, quietly.
  document.body.remove();
  window.__zanfoDownloadNotice(notice('c.pdf'));
  assert.equal(document.getElementById('zanfo-download-stack'), null);
});

const OFFER = {
  version: '1.2.0',
  texts: {
    title: 'Zanfo PDF Editor 1.2.0 is available', question: 'Install it now?', install: 'Install', later: 'Later',
    downloading: 'Downloading\u2026', started: 'The installation has started.', failed: 'Update failed: {}', close: 'Close',
  },
};

test('the update offer: one card, install failure and retry, success', async () => {
  let install = { reject: 'nessun aggiornamento disponibile $&' };
  const page = fakePage({ answers: { app_update_offer: { value: OFFER }, install_app_update: () => install } });
  const { window, document } = page;
  await page.flush();
  window.__zanfoAppUpdateCheck();
  window.__zanfoAppUpdateCheck();
  await page.flush();
  assert.equal(document.querySelectorAll('#zanfo-app-update').length, 1);
  const card = document.getElementById('zanfo-app-update');
  assert.deepEqual([card.getAttribute('role'), card.getAttribute('aria-live')], ['dialog', 'polite']);
  const message = card.children[1];
  const [later, installButton] = card.children[2].children;
  assert.deepEqual([message.textContent, later.textContent, installButton.textContent], ['Install it now?', 'Later', 'Install']);

  installButton.click();
  assert.equal(message.textContent, 'Downloading\u2026');
  assert.deepEqual([later.disabled, installButton.disabled, installButton.style.opacity], [true, true, '0.6']);
  await page.flush();
  assert.equal(message.textContent, 'Update failed: nessun aggiornamento disponibile $&');
  assert.deepEqual([later.disabled, installButton.disabled, installButton.style.opacity], [false, false, '']);

  install = { value: null };
  installButton.click();
  await page.flush();
  assert.equal(page.sent('install_app_update').length, 2);
  assert.equal(message.textContent, 'The installation has started.');
  const buttons = card.children[2].children;
  assert.deepEqual([...buttons].map((b) => b.textContent), ['Close']);
  buttons[0].click();
  assert.equal(document.getElementById('zanfo-app-update'), null);

  // Later and the close button remove the card and send nothing.
  for (const pick of [(c) => c.children[2].children[0], (c) => c.querySelector('button')]) {
    window.__zanfoAppUpdateCheck();
    await page.flush();
    const before = page.calls.length;
    pick(document.getElementById('zanfo-app-update')).click();
    assert.equal(document.getElementById('zanfo-app-update'), null);
    assert.equal(page.calls.length, before);
  }
});

test('the update question waits for a body', async () => {
  const page = fakePage({ html: '<!doctype html><html><head></head></html>', run: [], answers: { app_update_offer: { value: null } } });
  page.document.body?.remove();
  page.run();
  await page.tick(1400);
  assert.equal(page.sent('app_update_offer').length, 0);
  page.document.documentElement.appendChild(page.document.createElement('body'));
  await page.tick(500);
  assert.equal(page.sent('app_update_offer').length, 1);
});

const TUTORIALS = { title: 'New video tutorials', text: 'Short videos on every tool.', open: 'Open', later: 'Not now', close: 'Close' };

test('the tutorials offer: asked 6 s after the editor page started, answered once', async () => {
  for (const [button, open] of [[1, true], [0, false], ['close', false]]) {
    const page = fakePage({ answers: { tutorials_offer: { value: TUTORIALS }, tutorials_offer_answer: { value: null } } });
    const { document } = page;
    await page.tick(5900);
    assert.equal(page.sent('tutorials_offer').length, 0);
    await page.tick(100);
    assert.equal(page.sent('tutorials_offer').length, 1);
    const card = document.getElementById('zanfo-tutorials-notice');
    assert.ok(card, 'shown');
    assert.equal(card.style.opacity, '0');
    await page.tick(16);
    assert.equal(card.style.opacity, '1', 'faded in on the next frame');
    const target = button === 'close' ? card.querySelector('button') : card.children[2].children[button];
    target.click();
    target.click();
    assert.equal(card.style.opacity, '0');
    assert.deepEqual(page.sent('tutorials_offer_answer'), [{ open }]);
    await page.tick(250);
    assert.equal(document.getElementById('zanfo-tutorials-notice'), null);
  }
  for (const url of ['zanfo://localhost/avvio', 'https://editor.test/account', 'https://editor.test/']) {
    const page = fakePage({ url, answers: { tutorials_offer: { value: TUTORIALS } } });
    await page.tick(10000);
    assert.equal(page.sent('tutorials_offer').length, 0, url);
  }
  const none = fakePage({ answers: { tutorials_offer: { value: null } } });
  await none.tick(7000);
  assert.equal(none.document.getElementById('zanfo-tutorials-notice'), null);
});
