// The About page as the router serves it: links by key, the auto-open box,
// the build time, closing, and query values shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appPage } from './lib/app_page.mjs';

const URL = 'zanfo://localhost/informazioni';

test('every link is a key for about_open, and failures show nothing', async () => {
  const { page } = appPage(URL, { lang: 'en', answers: { about_open: { reject: 'destinazione sconosciuta' } } });
  const keys = [...page.document.querySelectorAll('[data-open]')].map((el) => el.getAttribute('data-open'));
  assert.deepEqual(keys.slice(0, 4), ['app', 'site', 'mcp', 'pdfa']);
  assert.equal(new Set(keys).size, 10);
  assert.equal(page.document.querySelector('a[href]'), null, 'the page holds no address');
  page.document.querySelector('.scheda.sito small').click();
  page.document.querySelector('.modulo.doppio').click();
  page.document.querySelector('[data-open="terms"]').click();
  await page.flush();
  assert.deepEqual(page.sent('about_open'), [{ target: 'site' }, { target: 'mcp' }, { target: 'terms' }]);
  assert.deepEqual(page.errors, []);
});

test('the check box stores the opposite of its state; Close and Escape close', async () => {
  const { page } = appPage(URL, { lang: 'de', answers: { set_about_auto_open: { value: null } } });
  const $ = (id) => page.document.getElementById(id);
  assert.equal(page.document.activeElement, $('chiudi'), 'Close has the focus');
  assert.equal($('mai').checked, false);
  $('mai').click();
  $('mai').click();
  assert.deepEqual(page.sent('set_about_auto_open'), [{ enabled: false }, { enabled: true }]);
  $('chiudi').click();
  page.key({ key: 'Escape' }, page.document.body);
  await page.flush();
  assert.equal(page.sent('plugin:window|close').length, 2);
  assert.equal($('chiudi').textContent, 'Schließen');
});

test('build time in the page language; values shown as typed', () => {
  const hostile = '<img src=x onerror=alert(1)>';
  const q = `?buildTime=2025-01-02T03%3A04%3A05Z&buildId=${encodeURIComponent(hostile)}&version=${encodeURIComponent('a & "b"')}`;
  const { page } = appPage(URL + q, { lang: 'fr' });
  const time = page.document.querySelector('[data-build-time]');
  const want = new Date('2025-01-02T03:04:05Z').toLocaleString('fr', { dateStyle: 'short', timeStyle: 'short' });
  assert.equal(time.textContent, want);
  assert.equal(page.document.querySelector('img[src=x]'), null);
  const dd = [...page.document.querySelectorAll('.dati dd')].map((d) => d.textContent);
  assert.deepEqual(dd, ['a & "b"', `${want} · ${hostile}`]);
  assert.equal(page.document.querySelector('.versione').textContent, 'Version 1.1.56');

  const odd = appPage(URL + '?buildTime=not%20a%20date', { lang: 'en' }).page;
  assert.equal(odd.document.querySelector('[data-build-time]').textContent, 'not a date');
});
