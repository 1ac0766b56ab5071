// The start and unreachable pages as the router serves them, in jsdom, with a
// fake page API under the page's real invoke calls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appPage, servePage } from './lib/app_page.mjs';

const UNREACHABLE = 'zanfo://localhost/non-raggiungibile';

function parts(page) {
  const $ = (id) => page.document.getElementById(id);
  return { button: $('riprova'), icon: $('icona-riprova'), label: $('etichetta'), status: $('stato') };
}

test('every page answers 200 with the one content type, in the user language', () => {
  for (const url of ['zanfo://localhost/avvio?x=1', 'zanfo://localhost/', 'zanfo://localhost/AVVIO', UNREACHABLE]) {
    const { status, headers } = servePage(url, { lang: 'de' });
    assert.equal(status, 200, url);
    assert.deepEqual(headers, { 'Content-Type': 'text/html; charset=utf-8' }, url);
  }
  assert.equal(servePage('zanfo://localhost/nessuna').body, '<!DOCTYPE html><title>Zanfo</title>');
  const { page } = appPage('zanfo://localhost/avvio', { lang: 'de' });
  assert.equal(page.document.documentElement.lang, 'de');
  assert.equal(page.document.title, 'Zanfo PDF');
  assert.equal(page.document.body.textContent.trim(), 'Zanfo PDF wird geladen…');
  assert.equal(page.document.querySelector('[role=status]').getAttribute('aria-label'), 'Download di Zanfo PDF');
  assert.equal(page.document.querySelectorAll('script, link, img').length, 0, 'nothing loaded from anywhere');
});

test('a retry: one call for a double click or an online event, then the outcome', async (t) => {
  const cases = [
    {
      name: 'unreachable again',
      answer: { value: false },
      status: ['Toujours inaccessible. Réessayez dans quelques instants.', 'stato errore'],
      after: { disabled: false, label: 'Réessayer', turning: false },
    },
    {
      name: 'rejected',
      answer: { reject: 'sonda non riuscita <b>' },
      status: ['sonda non riuscita <b>', 'stato errore'],
      after: { disabled: false, label: 'Réessayer', turning: false },
    },
    {
      name: 'not served',
      answer: undefined,
      status: ['Command retry_editor not found', 'stato errore'],
      after: { disabled: false, label: 'Réessayer', turning: false },
    },
    {
      name: 'reached',
      answer: { value: true },
      status: ['', 'stato'],
      after: { disabled: true, label: 'Chargement d’Zanfo PDF…', turning: true },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { page } = appPage(UNREACHABLE, { lang: 'fr', answers: c.answer ? { retry_editor: c.answer } : {} });
      const { button, icon, label, status } = parts(page);
      assert.equal(page.document.querySelector('h1').textContent, 'Zanfo est inaccessible');
      assert.equal(label.textContent, 'Réessayer');
      assert.equal(page.document.activeElement, button, 'the button takes the focus');
      status.textContent = 'old';

      // The answer comes only after the page's own turn, so the repeated
      // triggers land while the retry is in progress.
      button.click();
      assert.equal(button.disabled, true);
      assert.ok(icon.classList.contains('gira'));
      assert.equal(label.textContent, 'Connexion…');
      assert.deepEqual([status.textContent, status.className], ['', 'stato']);
      button.click();
      page.window.dispatchEvent(new page.window.Event('online'));
      await page.flush();
      assert.equal(page.calls.length, 1);
      assert.equal(page.calls[0].cmd, 'retry_editor');

      assert.deepEqual([status.textContent, status.className], c.status);
      assert.deepEqual(
        { disabled: button.disabled, label: label.textContent, turning: icon.classList.contains('gira') },
        c.after,
      );
      assert.equal(status.children.length, 0, 'an error is shown as text');

      // Once idle again, the next trigger (here the network coming back) retries.
      page.window.dispatchEvent(new page.window.Event('online'));
      await page.flush();
      assert.equal(page.calls.length, c.after.disabled ? 1 : 2);
    });
  }
});

test('in Italian the page is its template, and a success reads the loading text in English', async () => {
  const { page } = appPage(UNREACHABLE, { lang: 'en', answers: { retry_editor: { value: true } } });
  parts(page).button.click();
  await page.flush();
  assert.equal(parts(page).label.textContent, 'Loading Zanfo PDF…');
  const it = servePage(UNREACHABLE, { lang: 'it' }).body;
  assert.match(it, /<html lang="it">/);
  assert.match(it, /Ancora non raggiungibile\. Riprova tra qualche istante\./);
});

test('the failure the program names in the address shows as text in the status line', () => {
  const failure = 'The editor page stopped several times (crash). <b>x</b>';
  const { page } = appPage(`${UNREACHABLE}?errore=${encodeURIComponent(failure)}`, { lang: 'en' });
  const { status, button } = parts(page);
  assert.deepEqual([status.textContent, status.className], [failure, 'stato errore']);
  assert.equal(status.children.length, 0);
  assert.equal(button.disabled, false);
  const plain = parts(appPage(UNREACHABLE, { lang: 'en' }).page).status;
  assert.deepEqual([plain.textContent, plain.className], ['', 'stato']);
});
