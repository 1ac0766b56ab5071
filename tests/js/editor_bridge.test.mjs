// The editor init script's command shim, page API, connectivity, editor
// object hook, editor language and display mode, run in jsdom.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakePage, plain } from './lib/fake_page.mjs';

function listen(window, names) {
  const seen = [];
  for (const name of names) window.addEventListener(name, (e) => seen.push([name, plain(e.detail ?? null)]));
  return seen;
}

test('the shim takes the page API object first, the call object second, and looks at each call', async () => {
  const none = fakePage({ ipc: false });
  await assert.rejects(none.window.__zanfoInvoke('connectivity_state'), (e) => typeof e === 'string' && /no page IPC/.test(e));
  none.installIpc();
  await none.window.__zanfoInvoke('x', { a: 1 }).catch(() => {});
  assert.equal(none.calls.at(-1).via, 'ipc', 'a call object that comes later is used');

  const both = fakePage({ app: true });
  await both.window.__zanfoInvoke('x').catch(() => {});
  assert.equal(both.calls.at(-1).via, 'app');

  // Arguments go on unchanged; the layer's JSON drops undefined members.
  const page = fakePage();
  const args = { path: '/a.pdf', size: undefined };
  const options = { headers: { 'x-h': '1' } };
  await page.window.__zanfoInvoke('get_file_icon', args, options).catch(() => {});
  const call = page.calls.at(-1);
  assert.equal(call.given, args);
  assert.equal(call.argc, 3);
  assert.deepEqual(call.args, { path: '/a.pdf' });
  assert.deepEqual(call.options, options);
});

test('page API members send their commands with their arguments', async () => {
  const filters = [{ name: 'PDF', extensions: ['pdf'] }];
  const cases = [
    ['isVeveridShell', [], 'is_veverid_shell', undefined],
    ['getFileIcon', ['/a.pdf'], 'get_file_icon', { path: '/a.pdf' }],
    ['getFileIcon', ['/a.pdf', 64], 'get_file_icon', { path: '/a.pdf', size: 64 }],
    ['getFileThumbnail', ['/a.pdf', 10, 20], 'get_file_thumbnail', { path: '/a.pdf', width: 10, height: 20 }],
    ['previewFile', ['/a.pdf'], 'preview_file', { path: '/a.pdf' }],
    ['openFilePath', ['/a.pdf'], 'open_file_path', { path: '/a.pdf' }],
    ['loadOpenFile', ['/a.pdf'], 'load_open_file', { path: '/a.pdf' }],
    ['reloadForUpdate', [], 'run_menu_command', { id: 'help.update' }],
    ['takePendingOpenPath', [], 'take_pending_open_path', undefined],
    ['getThumbnailLogging', [], 'get_thumbnail_logging', undefined],
    ['setThumbnailLogging', [1], 'set_thumbnail_logging', { enabled: true }],
    ['openFileDialog', [], 'plugin:dialog|open', { options: { multiple: false, directory: false, filters } }],
    ['saveFileDialog', [''], 'plugin:dialog|save', { options: { defaultPath: 'document.pdf', filters } }],
    ['saveFileDialog', ['x.pdf'], 'plugin:dialog|save', { options: { defaultPath: 'x.pdf', filters } }],
    ['saveFilePath', ['/a.pdf', 'JVBERg=='], 'save_file_path', { path: '/a.pdf', base64: 'JVBERg==' }],
    ['saveFileAs', ['/b.pdf', 'JVBERg=='], 'save_file_as', { path: '/b.pdf', base64: 'JVBERg==' }],
    ['closeWindow', [], 'close_window', undefined],
    ['debugLog', [42], 'debug_log', { message: '42' }],
    ['addRecentDocument', [7, 0], 'add_recent_document', { id: '7', name: '' }],
    ['addRecentDocument', ['c1', 'Bilancio'], 'add_recent_document', { id: 'c1', name: 'Bilancio' }],
    ['setCloseGuard', [0], 'set_close_guard', { enabled: false }],
    ['setHandledCommands', [new Set(['file.save', 'edit.find'])], 'set_handled_commands', { ids: ['file.save', 'edit.find'] }],
    ['setHandledCommands', [], 'set_handled_commands', { ids: [] }],
    ['setSignedIn', ['yes'], 'set_signed_in', { signedIn: true }],
    ['runMenuCommand', [5], 'run_menu_command', { id: '5' }],
    ['setWindowTitle', ['Bilancio.pdf'], 'set_window_title', { title: 'Bilancio.pdf' }],
  ];
  for (const [member, args, cmd, sent] of cases) {
    const page = fakePage({ answers: { [cmd]: { value: 'answer' } } });
    page.calls.length = 0;
    const result = await page.window.__ZANFO_VEVERID__[member](...args);
    assert.deepEqual(page.calls.map((c) => [c.cmd, c.args]), [[cmd, sent]], member);
    assert.equal(result, 'answer', member);
  }

  // Rejections reach the editor as the bare text, except for the shell query.
  const page = fakePage({ answers: { save_file_path: { reject: 'file is not the current desktop document' } } });
  await assert.rejects(page.window.__ZANFO_VEVERID__.saveFilePath('/x.pdf', ''), (e) => e === 'file is not the current desktop document');
  assert.deepEqual(plain(await page.window.__ZANFO_VEVERID__.isVeveridShell()), {
    shell: 'zanfo-desktop', platform: 'Linux x86_64', editor_url: 'https://editor.test/editor', settings: null,
  });
  assert.equal(page.window.__ZANFO_VEVERID__.isShell, true);

  // A dialog module of the page API object is used instead of the command.
  const opened = [];
  const local = fakePage({ app: { dialog: { open: (o) => (opened.push(plain(o)), 'chosen.pdf') } } });
  assert.equal(await local.window.__ZANFO_VEVERID__.openFileDialog(), 'chosen.pdf');
  assert.deepEqual(opened, [{ multiple: false, directory: false, filters }]);
  assert.equal(local.sent('plugin:dialog|open').length, 0);
});

test('setMenuState sends update_menu with the defaults, else set_menu_state with the page object', async () => {
  const cases = [
    [{ hasDoc: 1, canCut: 1 }, { hasDoc: true, isDirty: false, canUndo: false, canRedo: false, canCut: null, canCopy: null, canPaste: null }],
    [{ hasDoc: true, isDirty: 'yes', canUndo: true, canRedo: 0, canCut: false, canCopy: true, canPaste: null },
      { hasDoc: true, isDirty: true, canUndo: true, canRedo: false, canCut: false, canCopy: true, canPaste: null }],
  ];
  for (const [state, sent] of cases) {
    const page = fakePage({ answers: { update_menu: { value: null } } });
    await page.window.__ZANFO_VEVERID__.setMenuState(state);
    assert.deepEqual(page.sent('update_menu'), [sent]);
    assert.deepEqual(page.sent('set_menu_state'), []);
  }
  const page = fakePage({ answers: { set_menu_state: { value: 'second' } } });
  const state = { has_doc: true, is_dirty: false, hasDoc: true };
  assert.equal(await page.window.__ZANFO_VEVERID__.setMenuState(state), 'second');
  assert.deepEqual(page.sent('set_menu_state'), [{ update: state }]);

  page.calls.length = 0;
  assert.throws(() => page.window.__ZANFO_VEVERID__.setMenuState());
  assert.equal(page.calls.length, 0);
});

test('connectivity: first and changed records fire events, others only update the record', async () => {
  const page = fakePage({ answers: { connectivity_state: { value: null } } });
  const { window } = page;
  const seen = listen(window, ['zanfo-desktop-connectivity', 'zanfo-desktop-online', 'zanfo-desktop-offline']);
  const told = [];
  window.__ZANFO_EDITOR__ = { setConnectivity: (r) => told.push(plain(r)) };
  await page.flush();
  const api = window.__ZANFO_VEVERID__;
  assert.equal(api.onLine, true, "the browser's flag before any record");
  page.setOnline(false);
  assert.equal(api.onLine, false);
  assert.throws(() => { api.onLine = true; }, TypeError);
  assert.equal(api.connectivity, undefined);

  const steps = [
    [{ online: true, source: 'system' }, [['zanfo-desktop-connectivity', { online: true, source: 'system' }], ['zanfo-desktop-online', null]]],
    [{ online: true, source: 'probe' }, []],
    [{ online: 'yes', source: 'probe' }, []],
    [null, []],
    [{ online: false, source: 'probe', extra: 1 }, [['zanfo-desktop-connectivity', { online: false, source: 'probe' }], ['zanfo-desktop-offline', null]]],
  ];
  let expectedRecord;
  for (const [state, events] of steps) {
    seen.length = 0;
    window.__zanfoConnectivity(state);
    assert.deepEqual(seen, events, JSON.stringify(state));
    if (state && typeof state.online === 'boolean') expectedRecord = { online: state.online, source: state.source };
    assert.deepEqual(plain(api.connectivity), expectedRecord);
  }
  assert.equal(api.onLine, false);
  assert.deepEqual(told, [{ online: true, source: 'system' }, { online: false, source: 'probe' }]);

  // The browser seeing the network come back asks the shell again.
  page.answer('connectivity_state', { value: { online: true, source: 'probe' } });
  window.dispatchEvent(new window.Event('online'));
  await page.flush();
  assert.equal(page.sent('connectivity_state').length, 2);
  assert.equal(api.onLine, true);
});

test('evaluated again, the script keeps its shim and wirings and asks no second question', async () => {
  const page = fakePage({ answers: { connectivity_state: { value: { online: true, source: 'probe' } } } });
  const shim = page.window.__zanfoInvoke;
  const seen = listen(page.window, ['zanfo-desktop-connectivity']);
  await page.flush();
  page.run();
  page.run();
  await page.flush();
  assert.equal(page.window.__zanfoInvoke, shim);
  const count = (cmd) => page.sent(cmd).length;
  assert.deepEqual(
    ['connectivity_state', 'take_pending_open_path', 'panel_preferences', 'app_update_offer', 'editor_language'].map(count),
    [1, 1, 1, 1, 3],
  );
  assert.equal(seen.length, 1);
  // The API object stays one object.
  assert.equal(page.window.__ZANFO_VEVERID__.connectivity.online, true);
});

test('the archive tab is hidden each time the editor publishes a new hiding function', () => {
  const page = fakePage();
  const { window } = page;
  const hidden = [];
  const hide = (tabs) => hidden.push(plain(tabs));
  window.__ZANFO_EDITOR__ = { setHiddenRibbonTabs: hide };
  window.__ZANFO_EDITOR__ = { setHiddenRibbonTabs: hide, other: 1 };
  assert.deepEqual(hidden, [['archivio']]);
  page.run();
  assert.equal(hidden.length, 2, 'a new evaluation hides again');
  assert.equal(window.__ZANFO_EDITOR__.other, 1);
  window.__ZANFO_EDITOR__ = { setHiddenRibbonTabs: () => { throw new Error('not yet'); } };
  window.__ZANFO_EDITOR__ = { setHiddenRibbonTabs: hide };
  assert.equal(hidden.length, 3);
});

function reactRoot(window, contexts) {
  const root = window.document.createElement('div');
  window.document.body.appendChild(root);
  const fiber = { memoizedProps: null };
  let prev = fiber;
  for (const ctx of contexts) {
    const node = { memoizedProps: { value: ctx }, return: fiber };
    if (prev === fiber) fiber.child = node;
    else prev.sibling = node;
    prev = node;
  }
  root.__reactContainer$x1 = fiber;
}

test('editor language: storage, the editor hook, the React walk and its answers', () => {
  const i18n = (locale, log) => ({ locale, t: () => '', setLocale: (l) => log.push(l) });
  const cases = [
    { name: 'auto with Brazilian Portuguese', code: 'auto', languages: ['pt-BR'], react: ['it', 'pt'], stored: 'it', answer: 'setLocale su 1', set: ['pt'], key: null },
    { name: 'a code sets every differing context', code: 'de', react: ['it', 'en'], answer: 'setLocale su 2', set: ['de', 'de'], key: 'de' },
    { name: 'the editor hook', code: 'fr', editor: true, answer: 'setUiLanguage', key: 'fr', hook: ['fr'] },
    { name: 'auto through the hook', code: 'auto', editor: true, answer: 'setUiLanguage', key: null, hook: ['auto'] },
    { name: 'a failing hook falls back', code: 'es', editor: 'throws', react: ['it'], answer: 'setLocale su 1', set: ['es'], key: 'es' },
    { name: 'no root, same value', code: 'de', stored: 'de', answer: "gia' impostata", key: 'de' },
    { name: 'no root, two nulls', code: 'auto', answer: "gia' impostata", key: null },
    { name: 'no root, new value', code: 'es', answer: 'impostata per il prossimo avvio', key: 'es' },
    { name: 'no language known', code: 'auto', languages: ['ja', 'zh-CN'], language: 'ko', react: ['it'], answer: 'setLocale su 1', set: ['en'], key: null },
  ];
  for (const c of cases) {
    const page = fakePage({ languages: c.languages, language: c.language ?? 'en-US' });
    const { window } = page;
    if (c.stored) window.localStorage.setItem('zanfo-ui-language-v1', c.stored);
    const set = [];
    if (c.react) reactRoot(window, c.react.map((l) => i18n(l, set)));
    const hook = [];
    if (c.editor) {
      window.__ZANFO_EDITOR__ = {
        setUiLanguage: (code) => {
          if (c.editor === 'throws') throw new Error('no');
          hook.push(code);
        },
      };
    }
    assert.equal(window.__zanfoEditorLanguage(c.code), c.answer, c.name);
    assert.deepEqual(set, c.set ?? [], c.name);
    assert.deepEqual(hook, c.hook ?? [], c.name);
    assert.equal(window.localStorage.getItem('zanfo-ui-language-v1'), c.key, c.name);
  }
});

test("the shell's language choice is applied at every evaluation; no choice applies nothing", async () => {
  const page = fakePage({ answers: { editor_language: { value: 'it' } } });
  await page.flush();
  assert.equal(page.window.localStorage.getItem('zanfo-ui-language-v1'), 'it');
  page.answer('editor_language', { value: 'fr' });
  page.run();
  await page.flush();
  assert.equal(page.window.localStorage.getItem('zanfo-ui-language-v1'), 'fr');
  const none = fakePage({ answers: { editor_language: { value: null } } });
  none.window.localStorage.setItem('zanfo-ui-language-v1', 'de');
  await none.flush();
  assert.equal(none.window.localStorage.getItem('zanfo-ui-language-v1'), 'de');
});

test('install prompt suppressed, standalone display mode reported', () => {
  const page = fakePage();
  page.run();
  page.run();
  const { window } = page;
  let reached = false;
  window.addEventListener('beforeinstallprompt', () => { reached = true; });
  const e = new window.Event('beforeinstallprompt', { cancelable: true });
  window.dispatchEvent(e);
  assert.equal(e.defaultPrevented, true);
  assert.equal(reached, false);
  assert.equal(window.sessionStorage.getItem('pwa-install-dismissed'), '1');
  assert.equal(window.sessionStorage.getItem('editor-pwa-banner-dismissed'), '1');

  for (const q of ['(display-mode: standalone)', '(DISPLAY-MODE:standalone)', 'screen and (display-mode:   standalone)']) {
    const answer = window.matchMedia(q);
    assert.deepEqual(Object.keys(answer), ['matches'], q);
    assert.equal(answer.matches, true, q);
  }
  const other = window.matchMedia('(prefers-color-scheme: dark)');
  assert.equal(other.matches, false);
  assert.equal(other.media, '(prefers-color-scheme: dark)');
});
