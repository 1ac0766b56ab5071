// The Preferences page as the router serves it, with its settings files in a
// fresh HOME: tabs, the commands of its controls, the language menu and the
// assistant tab's client states.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appPage } from './lib/app_page.mjs';

const URL = 'zanfo://localhost/preferenze';
const BUNDLE = 'com.zanfo.pdf';

// A HOME holding the given files (paths relative to HOME).
function homeWith(files = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-prefs-'));
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(home, rel)), { recursive: true });
    if (text !== null) fs.writeFileSync(path.join(home, rel), text);
  }
  return home;
}
const data = (name) => `.local/share/${BUNDLE}/${name}`;

function prefsPage({ files, lang = 'it', answers = {} } = {}) {
  const home = homeWith(files);
  const env = { HOME: home, XDG_DATA_HOME: path.join(home, '.local/share'), XDG_CONFIG_HOME: path.join(home, '.config') };
  try {
    return appPage(URL, { lang, env, answers });
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
}

test('English labels, and every template text is translated', () => {
  const { page } = prefsPage({ lang: 'en' });
  const d = page.document;
  const tab = (id) => d.getElementById(id).textContent.trim();
  assert.equal(d.documentElement.lang, 'en');
  assert.equal(d.title, 'Preferences');
  assert.equal(d.querySelector('h1').textContent, 'Preferences');
  assert.deepEqual([tab('scheda-generali'), tab('scheda-documenti'), tab('scheda-mcp'), tab('scheda-avanzate')],
    ['General', 'Documents', 'MCPOff', 'Advanced']);
  assert.equal(d.getElementById('recenti-nota').textContent, 'No recent documents.');
  assert.equal(d.getElementById('recenti-cancella').disabled, true);
  assert.equal(d.getElementById('scala-ultima').checked, true, 'no vista.json: last choice');
  assert.equal(d.getElementById('predefinita').disabled, true);
  assert.equal(d.getElementById('nota').textContent, 'Available in the installed app.');
  for (const it of ['Preferenze', 'Cartelle sorvegliate', 'Reimposta', 'Aggiungi cartella', 'Automatica', 'Chiudi'])
    assert.ok(!d.body.textContent.includes(it), it);
});

test('values from the settings files; user texts go in after the translation, escaped once', () => {
  const folder = '/srv/Cartelle sorvegliate & "a" <b>';
  const { page } = prefsPage({
    lang: 'en',
    files: {
      [data('ricevuti.json')]: JSON.stringify({ notify: false, background: true, folders: [folder] }),
      [data('vista.json')]: JSON.stringify({ openZoom: 'fitWidth' }),
      [data('lingua-editor.txt')]: 'de\n',
      [data('impostazioni.json')]: JSON.stringify({ checkUpdates: false, rememberLayout: true }),
      [data('mcp/settings.json')]: JSON.stringify({ enabled: true, folders: ['/x/Rimuovi "q"'] }),
      [data('avviso-tutorial.txt')]: '1.1.56',
    },
  });
  const d = page.document;
  assert.equal(d.getElementById('ricevuti').checked, false);
  assert.equal(d.getElementById('ricevuti-sempre').disabled, true);
  assert.equal(d.getElementById('ricevuti-sempre').checked, true);
  assert.equal(d.getElementById('scala-larghezza').checked, true);
  assert.equal(d.getElementById('cerca-aggiornamenti').checked, false);
  assert.ok(d.getElementById('tutorial-avviso'));
  assert.match(d.getElementById('aggiornamenti-nota').textContent, /^Installed version: 1\.1\.56\./);
  const line = d.querySelector('.ricevuti-togli');
  assert.equal(line.getAttribute('data-cartella'), folder, 'the path comes back as stored');
  assert.equal(line.previousElementSibling.textContent, folder);
  assert.equal(line.previousElementSibling.title, folder);
  assert.equal(d.querySelector('.mcp-rimuovi').getAttribute('data-cartella'), '/x/Rimuovi "q"');
  assert.ok(!d.querySelector('.mcp-passi').classList.contains('spento'));
  assert.equal(d.querySelector('#scheda-mcp .tag').textContent, 'On');
  // The language menu shows the stored choice.
  assert.equal(d.getElementById('lingua-nome').textContent, 'Deutsch');
  assert.deepEqual([...d.querySelectorAll('#lingua-elenco [aria-selected="true"]')].map((o) => o.id), ['lingua-de']);

  // Switching notify on enables the background switch before any answer.
  const notify = d.getElementById('ricevuti');
  notify.click();
  assert.equal(d.getElementById('ricevuti-sempre').disabled, false);
});

test('controls send their commands; failures show in their notes; reloads follow the changes', async () => {
  const answers = {
    set_check_updates: { reject: 'disco pieno' },
    set_open_zoom: { value: null },
    reset_layout: { value: null },
    received_add_folder: { value: false },
    check_app_update_now: { value: 'Nessun aggiornamento.' },
    request_default_pdf: { value: false },
  };
  const { page } = prefsPage({ lang: 'it', answers });
  const d = page.document;
  const $ = (id) => d.getElementById(id);
  $('cerca-aggiornamenti').click();
  d.getElementById('scala-adatta').click();
  $('ripristina').click();
  $('ricevuti-aggiungi').click();
  $('controlla-ora').click();
  assert.equal($('controlla-ora').disabled, true);
  $('tutorial-apri').click();
  $('reimposta').click();
  await page.flush();
  assert.deepEqual(page.sent('set_check_updates'), [{ enabled: false }]);
  assert.equal($('aggiornamenti-nota').textContent, 'Nessun aggiornamento.', 'the later answer replaced the error');
  assert.equal($('controlla-ora').disabled, false);
  assert.deepEqual(page.sent('set_open_zoom'), [{ value: 'fitPage' }]);
  assert.match($('ripristina-nota').textContent, /^Fatto: /);
  assert.equal(page.sent('received_add_folder').length, 1);
  assert.equal($('reimposta').closest('[role=tabpanel]').id, 'pannello-avanzate');
  assert.equal($('nota').textContent, 'Command request_reset not found');
  assert.equal(page.reloads, 0, 'nothing changed what other rows show');
});

test('tabs: click, arrows with wrap-around, the fragment kept', async () => {
  const { page } = prefsPage();
  const d = page.document;
  const shown = () => [...d.querySelectorAll('[role=tabpanel]')].filter((p) => !p.hidden).map((p) => p.id);
  assert.deepEqual(shown(), ['pannello-generali']);
  d.getElementById('scheda-avanzate').click();
  assert.deepEqual(shown(), ['pannello-avanzate']);
  assert.equal(page.window.location.hash, '#avanzate');
  const key = (el, k) => el.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: k, bubbles: true }));
  key(d.getElementById('scheda-avanzate'), 'ArrowRight');
  assert.deepEqual(shown(), ['pannello-generali']);
  assert.equal(d.activeElement.id, 'scheda-generali');
  key(d.activeElement, 'ArrowLeft');
  assert.deepEqual(shown(), ['pannello-avanzate']);
  assert.equal(d.getElementById('scheda-avanzate').getAttribute('aria-selected'), 'true');
  assert.equal(d.getElementById('scheda-generali').tabIndex, -1);
});

test('language menu: keys, Escape closes the list and not the window, a choice sends it', async () => {
  const { page } = prefsPage({ answers: { set_editor_language: { value: null } } });
  const d = page.document;
  const list = d.getElementById('lingua-elenco');
  const button = d.getElementById('lingua-scelta');
  const key = (el, k) => el.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
  key(button, 'ArrowDown');
  assert.equal(list.hidden, false);
  assert.equal(list.getAttribute('aria-activedescendant'), 'lingua-auto');
  key(list, 'Escape');
  assert.equal(list.hidden, true);
  assert.equal(d.activeElement, button);
  await page.flush();
  assert.equal(page.sent('plugin:window|close').length, 0);
  key(d.body, 'Escape');
  await page.flush();
  assert.equal(page.sent('plugin:window|close').length, 1);

  button.click();
  key(list, 'End');
  key(list, 'ArrowDown'); // wraps to the first
  key(list, 'ArrowUp');
  key(list, 'Enter');
  await page.flush();
  assert.deepEqual(page.sent('set_editor_language'), [{ value: 'es' }]);
  assert.equal(d.getElementById('lingua-nome').textContent, 'Español');
  assert.equal(page.reloads, 1);
});

test('assistant tab: client states from their configuration files; folder remove sends the stored path', async () => {
  const { page } = prefsPage({
    lang: 'en',
    files: {
      '.config/Claude/claude_veverid_config.json': JSON.stringify({ mcpServers: { 'zanfo-pdf-locale': { command: 'x' } } }),
      '.codex/config.toml': '# [mcp_servers.zanfo-pdf-locale]\nname = "[mcp_servers.zanfo-pdf-locale]"\n',
      [data('mcp/settings.json')]: JSON.stringify({ enabled: false, folders: [] }),
    },
    answers: { mcp_connect_client: { reject: 'scrittura non riuscita' }, mcp_set_enabled: { value: null } },
  });
  const d = page.document;
  const row = (id) => {
    const b = d.querySelector(`.mcp-client[data-client="${id}"]`);
    return { tag: b.closest('.impostazione').querySelector('.tag').textContent, note: d.getElementById('mcp-nota-' + id).textContent, button: b.textContent, action: b.dataset.azione };
  };
  assert.deepEqual(row('claude'), { tag: 'Connected', note: 'If it was open, quit and reopen Claude Veverid.', button: 'Disconnect', action: 'scollega' });
  assert.deepEqual(row('codex'), { tag: 'Not connected', note: 'One click to connect it, then reopen the Codex app or start a new session.', button: 'Connect', action: 'collega' });
  assert.deepEqual(row('gemini'), { tag: 'Not installed', note: 'Not found on this computer.', button: 'Download', action: 'scarica' });
  assert.ok(d.querySelector('.mcp-passi').classList.contains('spento'));
  assert.equal(d.querySelector('.mcp-cartelle .avviso').textContent, 'No folder: the assistant cannot open any PDF.');
  assert.match(d.getElementById('mcp-altri-nota').querySelector('code').textContent, / --mcp$/);

  d.querySelector('.mcp-client[data-client="codex"]').click();
  d.querySelector('.mcp-client[data-client="gemini"]').click();
  await page.flush();
  assert.equal(d.getElementById('mcp-nota-codex').textContent, 'scrittura non riuscita');
  assert.equal(page.sent('open_external').length, 1);
  assert.match(page.sent('open_external')[0].url, /^https:\/\//);
  d.getElementById('mcp-attivo').click();
  await page.flush();
  assert.deepEqual(page.sent('mcp_set_enabled'), [{ enabled: true }]);
  assert.equal(page.reloads, 1);
});
