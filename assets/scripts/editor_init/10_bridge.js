// Command bridge and page API.

// The shim: the app pages' page API first, else the call object every page
// gets; looked up at each call because either may come later.
if (!window.__zanfoInvoke) {
  window.__zanfoInvoke = function (cmd, args, options) {
    var app = window.__ZANFO_APP__;
    var core = app && app.core;
    if (core && typeof core.invoke === 'function') return core.invoke.apply(core, arguments);
    var ipc = window.__ZANFO_IPC__;
    if (ipc && typeof ipc.invoke === 'function') return ipc.invoke.apply(ipc, arguments);
    return Promise.reject('no page IPC is available to send ' + cmd);
  };
}
invoke = window.__zanfoInvoke;

function pageApi() {
  var api = window.__ZANFO_VEVERID__;
  if (!api || (typeof api !== 'object' && typeof api !== 'function')) {
    api = {};
    window.__ZANFO_VEVERID__ = api;
  }
  return api;
}

// The editor's own object: kept behind an accessor so that the archive tab is
// hidden each time the editor publishes it or a new hiding function.
(function () {
  var kept;
  try {
    kept = window.__ZANFO_EDITOR__;
  } catch (e) {}
  var lastHide = null;
  function hide(editor) {
    var fn;
    try {
      fn = editor && editor.setHiddenRibbonTabs;
    } catch (e) {
      return;
    }
    if (typeof fn !== 'function' || fn === lastHide) return;
    lastHide = fn;
    try {
      fn.call(editor, ['archivio']);
    } catch (e) {}
  }
  try {
    Object.defineProperty(window, '__ZANFO_EDITOR__', {
      configurable: true,
      enumerable: true,
      get: function () { return kept; },
      set: function (value) {
        kept = value;
        hide(value);
        if (typeof window.__zanfoConnectivityTellEditor === 'function') window.__zanfoConnectivityTellEditor();
      }
    });
  } catch (e) {}
  hide(kept);
})();

// Connectivity as the shell measures it.
if (!window.__zanfoConnectivityWired) {
  window.__zanfoConnectivityWired = true;
  (function () {
    var record = null;
    window.__zanfoConnectivityTellEditor = function () {
      var editor = window.__ZANFO_EDITOR__;
      if (!record || !editor || typeof editor.setConnectivity !== 'function') return;
      try {
        editor.setConnectivity(record);
      } catch (e) {}
    };
    window.__zanfoConnectivity = function (state) {
      if (!state || typeof state !== 'object' || typeof state.online !== 'boolean') return;
      var changed = !record || record.online !== state.online;
      record = { online: state.online, source: state.source };
      pageApi().connectivity = record;
      if (!changed) return;
      window.dispatchEvent(new CustomEvent('zanfo-desktop-connectivity', { detail: record }));
      window.dispatchEvent(new Event(record.online ? 'zanfo-desktop-online' : 'zanfo-desktop-offline'));
      window.__zanfoConnectivityTellEditor();
    };
    Object.defineProperty(pageApi(), 'onLine', {
      configurable: true,
      enumerable: true,
      get: function () { return record ? record.online : navigator.onLine; }
    });
    var report = window.__zanfoConnectivity;
    function recheck() {
      send('connectivity_state').then(report, noop);
    }
    recheck();
    window.addEventListener('online', recheck);
    window.addEventListener('offline', recheck);
  })();
}

// The editor-language choice of the Preferences.
var LANGUAGE_KEY = 'zanfo-ui-language-v1';
var LOCALES = ['it', 'en', 'fr', 'de', 'es', 'pt'];

function browserLocale() {
  var langs = [];
  try {
    langs = Array.prototype.slice.call(navigator.languages || []);
  } catch (e) {}
  langs.push(navigator.language);
  for (var i = 0; i < langs.length; i++) {
    var primary = text(langs[i]).split('-')[0].toLowerCase();
    if (LOCALES.indexOf(primary) >= 0) return primary;
  }
  return 'en';
}

// The React root's container or fiber, where the i18n contexts hang.
function reactStart() {
  var root = document.getElementById('__next') || (document.body && document.body.firstElementChild);
  if (!root) return null;
  var names = Object.getOwnPropertyNames(root);
  for (var i = 0; i < names.length; i++) {
    if (names[i].indexOf('__reactContainer') === 0 || names[i].indexOf('__reactFiber') === 0) return { node: root[names[i]] };
  }
  return null;
}

function setReactLocales(start, locale) {
  var seen = new Set();
  var queue = [start];
  var count = 0;
  while (queue.length) {
    var node = queue.shift();
    if (!node || typeof node !== 'object' || seen.has(node)) continue;
    seen.add(node);
    var props = node.memoizedProps;
    var ctx = props && typeof props === 'object' ? props.value : null;
    if (ctx && typeof ctx === 'object' && typeof ctx.setLocale === 'function' && typeof ctx.t === 'function' && 'locale' in ctx) {
      if (ctx.locale !== locale) {
        try {
          ctx.setLocale(locale);
        } catch (e) {}
        count += 1;
      }
    }
    queue.push(node.child, node.sibling, node['return']);
  }
  return count;
}

window.__zanfoEditorLanguage = function (code) {
  var wanted = code === 'auto' ? null : code;
  var previous = null;
  try {
    previous = window.localStorage.getItem(LANGUAGE_KEY);
  } catch (e) {}
  try {
    if (wanted === null) window.localStorage.removeItem(LANGUAGE_KEY);
    else window.localStorage.setItem(LANGUAGE_KEY, wanted);
  } catch (e) {}
  var editor = window.__ZANFO_EDITOR__;
  if (editor && typeof editor.setUiLanguage === 'function') {
    try {
      editor.setUiLanguage(code);
      return 'setUiLanguage';
    } catch (e) {}
  }
  var target = wanted === null ? browserLocale() : wanted;
  var start = reactStart();
  if (!start) return previous === wanted ? "gia' impostata" : 'impostata per il prossimo avvio';
  return 'setLocale su ' + setReactLocales(start.node, target);
};

send('editor_language').then(function (value) {
  if (typeof value === 'string' && value !== '') window.__zanfoEditorLanguage(value);
}, noop);

// The page API the editor calls.
(function () {
  var api = pageApi();
  var PDF_FILTERS = [{ name: 'PDF', extensions: ['pdf'] }];

  function dialogModule() {
    var app = window.__ZANFO_APP__;
    if (app && app.dialog) return app.dialog;
    var ipc = window.__ZANFO_IPC__;
    if (ipc && ipc.dialog) return ipc.dialog;
    return null;
  }
  function dialog(kind, options) {
    var module = dialogModule();
    if (module && typeof module[kind] === 'function') return module[kind](options);
    return send('plugin:dialog|' + kind, { options: options });
  }
  function triState(v) {
    return typeof v === 'boolean' ? v : null;
  }

  api.isShell = true;
  api.isVeveridShell = function () {
    return send('is_veverid_shell').catch(function () {
      return { shell: 'zanfo-desktop', platform: navigator.platform, editor_url: location.href, settings: null };
    });
  };
  api.getFileIcon = function (path, size) { return send('get_file_icon', { path: path, size: size }); };
  api.getFileThumbnail = function (path, width, height) {
    return send('get_file_thumbnail', { path: path, width: width, height: height });
  };
  api.previewFile = function (path) { return send('preview_file', { path: path }); };
  api.openFilePath = function (path) { return send('open_file_path', { path: path }); };
  api.loadOpenFile = function (path) { return send('load_open_file', { path: path }); };
  api.reloadForUpdate = function () { return send('run_menu_command', { id: 'help.update' }); };
  api.takePendingOpenPath = function () { return send('take_pending_open_path'); };
  api.getThumbnailLogging = function () { return send('get_thumbnail_logging'); };
  api.setThumbnailLogging = function (enabled) { return send('set_thumbnail_logging', { enabled: !!enabled }); };
  api.openFileDialog = function () {
    return dialog('open', { multiple: false, directory: false, filters: PDF_FILTERS });
  };
  api.saveFileDialog = function (suggestedName) {
    return dialog('save', { defaultPath: suggestedName || 'document.pdf', filters: PDF_FILTERS });
  };
  api.saveFilePath = function (path, base64) { return send('save_file_path', { path: path, base64: base64 }); };
  api.saveFileAs = function (path, base64) { return send('save_file_as', { path: path, base64: base64 }); };
  api.closeWindow = function () { return send('close_window'); };
  api.debugLog = function (message) { return send('debug_log', { message: String(message) }); };
  api.addRecentDocument = function (id, name) {
    return send('add_recent_document', { id: String(id), name: name ? String(name) : '' });
  };
  api.setCloseGuard = function (enabled) { return send('set_close_guard', { enabled: !!enabled }); };
  api.setHandledCommands = function (ids) {
    return send('set_handled_commands', { ids: ids === undefined || ids === null ? [] : Array.from(ids) });
  };
  api.setSignedIn = function (signedIn) { return send('set_signed_in', { signedIn: !!signedIn }); };
  api.runMenuCommand = function (id) { return send('run_menu_command', { id: String(id) }); };
  api.setWindowTitle = function (title) { return send('set_window_title', { title: title }); };
  api.setMenuState = function (state) {
    var hasDoc = !!state.hasDoc; // no state object: throws before anything is sent
    if (typeof window.__zanfoZoomHasDoc === 'function') window.__zanfoZoomHasDoc(hasDoc);
    return send('update_menu', {
      hasDoc: hasDoc,
      isDirty: !!state.isDirty,
      canUndo: !!state.canUndo,
      canRedo: !!state.canRedo,
      canCut: triState(state.canCut),
      canCopy: triState(state.canCopy),
      canPaste: triState(state.canPaste)
    }).catch(function () {
      return send('set_menu_state', { update: state });
    });
  };
})();

// The editor runs as an installed application: no install offer, and the
// standalone display mode matches.
try {
  window.sessionStorage.setItem('pwa-install-dismissed', '1');
} catch (e) {}
try {
  window.sessionStorage.setItem('editor-pwa-banner-dismissed', '1');
} catch (e) {}
if (!window.__zanfoInstallPromptWired) {
  window.__zanfoInstallPromptWired = true;
  window.addEventListener('beforeinstallprompt', function (e) {
    e.preventDefault();
    e.stopImmediatePropagation();
  }, true);
}
(function () {
  if (typeof window.matchMedia !== 'function') return;
  var inner = window.matchMedia.bind(window);
  window.matchMedia = function (query) {
    var answer = inner.apply(null, arguments);
    if (!/display-mode:\s*standalone/i.test(String(query))) return answer;
    var copy = {};
    Object.keys(Object(answer)).forEach(function (k) { copy[k] = answer[k]; });
    copy.matches = true;
    return copy;
  };
})();
