// The received-PDF notice as the router serves it: its buttons, the check
// box and the timers that close it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appPage } from './lib/app_page.mjs';

const URL = 'zanfo://localhost/ricevuto';
const closes = (page) => page.calls.filter((c) => c.cmd === 'plugin:window|close').length;

test('the timers: 15 s untouched, none while the pointer rests, 6 s after it leaves', async (t) => {
  await t.test('untouched', async () => {
    const { page } = appPage(URL);
    await page.tick(14999);
    assert.equal(closes(page), 0);
    await page.tick(1);
    assert.equal(closes(page), 1);
  });
  await t.test('pointer resting, then leaving', async () => {
    const { page } = appPage(URL);
    const body = page.document.body;
    await page.tick(10000);
    body.dispatchEvent(new page.window.MouseEvent('mouseenter'));
    await page.tick(60000);
    assert.equal(closes(page), 0, 'never while the pointer is on it');
    body.dispatchEvent(new page.window.MouseEvent('mouseleave'));
    await page.tick(5999);
    assert.equal(closes(page), 0);
    await page.tick(1);
    assert.equal(closes(page), 1);
  });
});

test('open closes once the call settles, either way; the check box only stores the flag', async (t) => {
  for (const [name, answer] of [['opened', { value: null }], ['none received', { reject: 'nessun PDF ricevuto' }]]) {
    await t.test(name, async () => {
      const { page } = appPage(URL, { answers: { open_received_pdf: answer, set_received_pdf_notify: { reject: 'no' } } });
      const $ = (id) => page.document.getElementById(id);
      const box = $('mai');
      box.click();
      box.click();
      await page.flush();
      assert.deepEqual(page.sent('set_received_pdf_notify'), [{ enabled: false }, { enabled: true }]);
      assert.equal(closes(page), 0);
      $('apri').click();
      await page.flush();
      assert.equal(page.sent('open_received_pdf').length, 1);
      assert.equal(closes(page), 1);
    });
  }
});

test('close button and Escape close the window', async () => {
  const { page, served } = appPage(URL, { lang: 'de' });
  assert.equal(served.headers['Content-Type'], 'text/html; charset=utf-8');
  assert.equal(page.document.documentElement.lang, 'de');
  assert.equal(page.document.querySelector('header strong').textContent, 'Datei empfangen');
  assert.equal(page.document.querySelector('.nome').textContent, '', 'nothing received yet');
  page.document.getElementById('chiudi').click();
  page.document.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  page.document.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  await page.flush();
  assert.equal(closes(page), 2);
});
