// The support request page as the router serves it: its record, the account
// and request types it asks for, the checks of its fields, sending and the
// outcome of a send.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { appPage } from './lib/app_page.mjs';

const URL = 'zanfo://localhost/assistenza?tipo=tecnica&da=editor-1';
const NOT_SIGNED_IN = { value: { signedIn: false, email: null } };
const MANIFEST_DOWN = { reject: { kind: 'network' } };

function open(url = URL, { answers = {}, lang = 'en', env } = {}) {
  const { page, served } = appPage(url, {
    lang,
    env,
    answers: { support_account: NOT_SIGNED_IN, support_manifest: MANIFEST_DOWN, ...answers },
  });
  const $ = (id) => page.document.getElementById(id);
  const type = (id, value) => {
    $(id).value = value;
    $(id).dispatchEvent(new page.window.Event('input'));
  };
  const leave = (id) => $(id).dispatchEvent(new page.window.Event('blur'));
  const fillForm = async () => {
    if (!$('email').readOnly) type('email', 'anna@example.it');
    type('oggetto', 'Non salva');
    type('messaggio', 'Il salvataggio non riesce mai.');
    $('privacy').checked = true;
    $('privacy').dispatchEvent(new page.window.Event('change'));
    await page.flush();
  };
  return { page, served, $, type, leave, fillForm };
}

// A fresh HOME holding the given files of the application data folder.
function homeWith(files) {
  const home = mkdtempSync(join(tmpdir(), 'zanfo-support-page-'));
  const data = join(home, '.local/share');
  for (const [name, text] of Object.entries(files)) {
    const path = join(data, 'com.zanfo.pdf', name);
    mkdirSync(join(path, '..'), { recursive: true });
    writeFileSync(path, text);
  }
  return { home, env: { HOME: home, XDG_DATA_HOME: data }, done: () => rmSync(home, { recursive: true, force: true }) };
}

test('the page starts from its record: texts, types, no PDF, no trace', async () => {
  const { page, served, $ } = open();
  await page.flush();
  assert.equal(served.status, 200);
  assert.equal(served.headers['Content-Type'], 'text/html; charset=utf-8');
  assert.equal(page.document.documentElement.lang, 'en');
  assert.equal(page.document.title, 'Request support');
  assert.equal($('titolo').textContent, 'Request support');
  assert.equal($('invia').textContent, 'Send request');
  assert.equal($('oggetto').placeholder, 'In a few words, what it is about');
  assert.deepEqual([...$('tipi').children].map((b) => [b.textContent, b.getAttribute('aria-checked')]), [
    ['Technical support', 'true'],
    ['Sales support', 'false'],
  ]);
  assert.equal($('riga-pdf').hidden, true, 'no document in this window');
  assert.equal($('allega-pdf').checked, false);
  assert.match($('n-pdf').textContent, /^No open PDF to attach/);
  assert.equal($('riga-mcp').hidden, true, 'no trace');
  assert.equal($('invia').disabled, true);
  assert.equal($('n-account').textContent, 'You are not signed in to Zanfo: type the email we should reply to.');
  assert.equal(page.document.activeElement, $('email'));
  assert.deepEqual(page.sent('support_account'), [{ source: 'editor-1' }]);
  assert.equal(page.errors.length, 0, String(page.errors[0]));
});

test('the record in its script: a closing tag in the sender name, an empty trace, the sales type', () => {
  const h = homeWith({ 'support-sender.json': '{"email":"a@b.c","name":"</script><b>x"}', 'mcp/trace.jsonl': '' });
  try {
    const { page, served, $ } = open('zanfo://localhost/assistenza?tipo=commerciale&da=editor-2', { env: h.env, lang: 'it' });
    assert.ok(served.body.includes('"senderName":"<\\/script><b>x"'));
    assert.equal($('nome').value, '</script><b>x');
    assert.equal($('riga-mcp').hidden, true, 'an empty trace hides its row');
    assert.equal($('tipi').querySelector('[aria-checked="true"]').textContent, 'Assistenza commerciale');
    assert.equal($('opzioni-tecnica').hidden, true);
    assert.deepEqual(page.sent('support_account'), [{ source: 'editor-2' }]);
  } finally {
    h.done();
  }
  const t = homeWith({ 'mcp/trace.jsonl': '{"kind":"request"}\n' });
  try {
    const { $ } = open(URL, { env: t.env });
    assert.equal($('riga-mcp').hidden, false);
    assert.equal($('allega-mcp').checked, true);
  } finally {
    t.done();
  }
});

test('the account note and the e-mail field', async (t) => {
  const cases = [
    ['with an address', { value: { signedIn: true, email: 'konto@zanfo.example' } }, 'Your Zanfo account email: we reply there.', true],
    ['signed in without an address', { value: { signedIn: true, email: null } },
      'Your Zanfo account has no email address: type the one we should reply to (you can add it to your profile).', false],
    ['not signed in', NOT_SIGNED_IN, 'You are not signed in to Zanfo: type the email we should reply to.', false],
    ['a failed call', { reject: 'Command support_account not found' }, 'You are not signed in to Zanfo: type the email we should reply to.', false],
  ];
  for (const [name, answer, note, readOnly] of cases) {
    await t.test(name, async () => {
      const { page, $ } = open(URL, { answers: { support_account: answer } });
      await page.flush();
      assert.equal($('n-account').textContent, note);
      assert.equal($('email').readOnly, readOnly);
      assert.equal($('email').value, readOnly ? 'konto@zanfo.example' : '');
      if (readOnly) assert.equal(page.document.activeElement, $('oggetto'));
    });
  }
});

test('field errors show after leaving a field; Send waits for every check and the consent', async () => {
  const { page, $, type, leave, fillForm } = open();
  await page.flush();
  type('oggetto', 'ab   ');
  assert.equal($('e-oggetto').textContent, '', 'not shown before the field lost the focus');
  leave('oggetto');
  assert.equal($('e-oggetto').textContent, 'At least 3 characters');
  assert.ok($('oggetto').classList.contains('in-errore'));
  assert.equal($('e-messaggio').textContent, '', 'other errors stay hidden');
  await fillForm();
  type('oggetto', 'ab');
  assert.equal($('invia').disabled, true);
  type('oggetto', 'abc');
  assert.equal($('e-oggetto').textContent, '');
  assert.equal($('invia').disabled, false);
  $('privacy').checked = false;
  $('privacy').dispatchEvent(new page.window.Event('change'));
  assert.equal($('invia').disabled, true, 'no consent');
  $('privacy').checked = true;
  $('privacy').dispatchEvent(new page.window.Event('change'));
  const errors = [
    ['email', 'anna@example', 'Invalid email address'],
    ['email', 'anna@ex..ample.it', 'Invalid email address'],
    ['email', 'a'.repeat(189) + '@example.com', 'At most 200 characters'],
    ['email', '   ', 'Required field'],
    ['messaggio', 'too short', 'At least 10 characters'],
    ['nome', 'n'.repeat(201), 'At most 200 characters'],
  ];
  for (const [id, value, want] of errors) {
    const before = $(id).value;
    type(id, value);
    leave(id);
    assert.equal($(`e-${id}`).textContent, want, `${id}: ${value.slice(0, 20)}`);
    assert.equal($('invia').disabled, true);
    type(id, before);
  }
  assert.equal($('invia').disabled, false);
});

test('request types from the manifest', async (t) => {
  await t.test('one type hides the chooser', async () => {
    const { page, $ } = open(URL, { answers: { support_manifest: { value: { name: 'Z', types: [{ id: 'tecnica', label: 'Tech' }] } } } });
    await page.flush();
    assert.equal($('tipi').hidden, true);
    assert.equal($('l-tipo').hidden, true);
    assert.equal($('opzioni-tecnica').hidden, false);
  });
  await t.test('a list without the current type selects its first', async () => {
    const types = [{ id: 'vendite', label: 'Vendite' }, { id: 'altro', label: 'Altro' }];
    const { page, $ } = open(URL, { answers: { support_manifest: { value: { name: 'Z', types } } } });
    await page.flush();
    assert.deepEqual([...$('tipi').children].map((b) => b.getAttribute('aria-checked')), ['true', 'false']);
    assert.equal($('opzioni-tecnica').hidden, true);
    $('tipi').children[1].click();
    assert.deepEqual([...$('tipi').children].map((b) => b.getAttribute('aria-checked')), ['false', 'true']);
  });
  await t.test('an empty list keeps the built-in types', async () => {
    const { page, $ } = open(URL, { answers: { support_manifest: { value: { name: 'Z', types: [] } } } });
    await page.flush();
    assert.equal($('tipi').children.length, 2);
  });
});

test('sending: the request, the receipt, the refused attachments', async () => {
  const receipt = { reference: 'ZP-42', confirmationSent: true, email: 'anna@example.it', rejected: ['zanfo-log-1.zip', 'a.pdf'] };
  const { page, $, fillForm } = open(URL, { answers: { support_send: { value: receipt } } });
  await page.flush();
  await fillForm();
  $('allega-log').checked = false;
  $('invia').click();
  assert.equal($('invia').textContent, 'Sending…');
  assert.equal($('oggetto').disabled, true);
  assert.equal($('annulla').disabled, true);
  await page.flush();
  assert.deepEqual(page.sent('support_send'), [
    {
      request: {
        requestType: 'tecnica', subject: 'Non salva', message: 'Il salvataggio non riesce mai.', email: 'anna@example.it',
        name: null, includeDiagnostics: true, includePdf: false, includeLogs: false, includeMcpTrace: false,
      },
      source: 'editor-1',
    },
  ]);
  assert.ok(page.document.body.classList.contains('inviato'));
  assert.equal($('esito-rif').textContent, 'ZP-42');
  assert.equal($('esito-mail').textContent, 'We have emailed anna@example.it: keep that email, support will reply there.');
  assert.equal($('esito-allegati').textContent, 'Not accepted (type or size): zanfo-log-1.zip, a.pdf');
  assert.equal($('esito-dopo').textContent, 'Our team will contact you by email as soon as possible.');
  assert.equal(page.document.activeElement, $('chiudi'));
});

test('a sales request sends its attachment boxes as false; no confirmation mail', async () => {
  const t = homeWith({ 'mcp/trace.jsonl': '{}\n' });
  try {
    const { page, $, fillForm } = open('zanfo://localhost/assistenza?tipo=commerciale', {
      env: t.env,
      answers: { support_send: { value: { reference: 'R', confirmationSent: false, email: 'anna@example.it', rejected: [] } } },
    });
    await page.flush();
    await fillForm();
    assert.equal($('allega-mcp').checked, true);
    $('invia').click();
    await page.flush();
    const [sent] = page.sent('support_send');
    assert.equal(sent.request.requestType, 'commerciale');
    assert.deepEqual([sent.request.includePdf, sent.request.includeLogs, sent.request.includeMcpTrace], [false, false, false]);
    assert.equal(sent.source, '');
    assert.match($('esito-mail').textContent, /^Your request was received, but/);
    assert.equal($('esito-allegati').textContent, '');
  } finally {
    t.done();
  }
});

test('a failed send keeps what was typed and shows one line', async (t) => {
  const cases = [
    [{ error: null, fields: [{ field: 'subject', code: 'too_short', limit: 3 }] }, 'Check the highlighted fields.'],
    [{ error: { kind: 'network' }, fields: [] }, 'The service cannot be reached. Check your connection and try again: what you wrote stays here.'],
    [{ error: { kind: 'quota', message: 'x' }, fields: [] }, 'Too many requests in a short time: please try again later.'],
    [{ error: { kind: 'forbidden', message: 'x' }, fields: [] }, 'The support service is not available in this version of the app: please update it.'],
    [{ error: { kind: 'invalid', message: 'Oggetto non valido' }, fields: [] }, 'Oggetto non valido'],
    [{ error: { kind: 'invalid' }, fields: [] }, 'The service did not respond correctly. Please try again in a few minutes.'],
    [{ error: { kind: 'server', message: '500: x' }, fields: [] }, 'The service did not respond correctly. Please try again in a few minutes.'],
    [{ error: { kind: 'not_configured' }, fields: [] }, 'The support service is not yet connected to this version of the app.'],
    ['Command support_send not found', 'The service did not respond correctly. Please try again in a few minutes.'],
  ];
  for (const [failure, line] of cases) {
    await t.test(line, async () => {
      const { page, $, fillForm } = open(URL, { answers: { support_send: { reject: failure } } });
      await page.flush();
      await fillForm();
      $('invia').click();
      await page.flush();
      assert.equal($('avviso').textContent, line);
      assert.equal(page.document.body.classList.contains('inviato'), false);
      assert.equal($('oggetto').value, 'Non salva');
      assert.equal($('oggetto').disabled, false);
      assert.equal($('invia').textContent, 'Send request');
      assert.equal($('invia').disabled, false);
    });
  }
});

test('links and buttons: privacy through open_external, cancel and close, copy', async () => {
  const copied = [];
  const { page, $ } = open(URL, { lang: 'de', answers: { open_external: { reject: 'no' } } });
  Object.defineProperty(page.window.navigator, 'clipboard', {
    value: { writeText: (t) => (copied.push(t), Promise.reject(new Error('denied'))) },
  });
  await page.flush();
  $('link-privacy').click();
  await page.flush();
  assert.deepEqual(page.sent('open_external'), [{ url: 'https://zanfopdf.app/de/zanfo-privacy/' }]);
  $('esito-rif').textContent = 'ZP-7';
  $('copia').click();
  await page.flush();
  assert.deepEqual(copied, ['ZP-7']);
  $('annulla').click();
  $('chiudi').click();
  await page.flush();
  assert.equal(page.calls.filter((c) => c.cmd === 'plugin:window|close').length, 2);
  assert.equal(page.errors.length, 0, String(page.errors[0]));
});
