// Document delivery, shortcuts and text focus.

var DELIVERY_RETRY_MS = 250;
var DELIVERY_GIVE_UP_MS = 60000;

// The reply of load_open_file: an array buffer, a typed array, or an array
// of numbers when the layer falls back to its message channel.
function replyBytes(reply) {
  if (Object.prototype.toString.call(reply) === '[object ArrayBuffer]') return new Uint8Array(reply);
  if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  if (Array.isArray(reply)) return Uint8Array.from(reply);
  return new Uint8Array(0);
}

function toFile(reply, record) {
  return new File([replyBytes(reply)], record.name || 'document.pdf', { type: record.mime || 'application/pdf' });
}

function assignToFileInput(file) {
  var input = document.querySelector('input[type="file"][accept*="pdf"]') || document.querySelector('input[type="file"]');
  if (!input) return false;
  try {
    var transfer = new DataTransfer();
    transfer.items.add(file);
    input.files = transfer.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  } catch (e) {
    return false;
  }
}

function deliverFile(file, path) {
  if (typeof window.__zanfoZoomOnOpen === 'function') {
    try {
      window.__zanfoZoomOnOpen();
    } catch (e) {}
  }
  window.__ZANFO_VEVERID_PENDING_FILE__ = file;
  window.__ZANFO_VEVERID_CURRENT_PATH__ = path || null;
  function announce() {
    window.dispatchEvent(new CustomEvent('zanfo-desktop-open-file', { detail: { file: file, path: path } }));
  }
  announce();
  var first = Date.now();
  (function attempt() {
    if (assignToFileInput(file)) {
      // The file input marks what it loads as a download; this makes it the
      // desktop document again.
      announce();
      return;
    }
    if (Date.now() - first > DELIVERY_GIVE_UP_MS) return;
    setTimeout(attempt, DELIVERY_RETRY_MS);
  })();
}

function openFromPath(record) {
  if (!record || !record.path) return Promise.resolve();
  return send('load_open_file', { path: record.path }).then(function (reply) {
    if (reply === null || reply === undefined) return;
    deliverFile(toFile(reply, record), record.path);
  }).catch(function (e) {
    console.warn('[zanfo-desktop] apertura file non riuscita', e);
  });
}
window.__zanfoOpenFromPath = openFromPath;

if (!window.__zanfoPendingAsked) {
  window.__zanfoPendingAsked = true;
  send('take_pending_open_path').then(function (record) {
    if (record && typeof record === 'object') return openFromPath(record);
  }, noop);
}

// Key combinations of the native menu, caught before the editor sees them.
var SHORTCUTS = {
  'ctrl+p': 'file.print',
  'ctrl+s': 'file.save',
  'ctrl+shift+s': 'file.saveAs',
  'ctrl+w': 'file.close',
  'ctrl+g': 'view.goToPage',
  'ctrl+[': 'view.back',
  'ctrl+]': 'view.forward',
  'ctrl++': 'view.zoomIn',
  'ctrl+shift++': 'view.zoomIn',
  'ctrl+=': 'view.zoomIn',
  'ctrl+-': 'view.zoomOut',
  'ctrl+0': 'view.fitPage',
  'ctrl+9': 'view.fitWidth',
  'ctrl+o': 'file.openLocal',
  'ctrl+shift+o': 'file.openNew',
  'ctrl+,': 'edit.preferences',
  'ctrl+shift+w': 'window.close',
  'ctrl+1': 'view.tab.home',
  'ctrl+2': 'view.tab.annota',
  'ctrl+3': 'view.tab.pagina',
  'ctrl+4': 'view.tab.inserisci',
  'ctrl+5': 'view.tab.sicurezza',
  'ctrl+6': 'view.tab.visualizza',
  'ctrl+7': 'view.tab.converti',
  'ctrl+8': 'view.tab.anonimizza'
};

if (!window.__zanfoShortcutsWired) {
  window.__zanfoShortcutsWired = true;
  window.addEventListener('keydown', function (e) {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    // The digit row by its physical key, so layouts without digits there work.
    var digit = /^Digit([0-9])$/.exec(e.code || '');
    var key = digit ? digit[1] : text(e.key).toLowerCase();
    var combo = 'ctrl+' + (e.shiftKey ? 'shift+' : '') + key;
    if (!Object.prototype.hasOwnProperty.call(SHORTCUTS, combo)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    quiet('run_menu_command', { id: SHORTCUTS[combo] });
  }, true);
}

var TEXT_INPUT_TYPES = ['text', 'search', 'email', 'url', 'tel', 'password', 'number'];

function isTextField(node) {
  if (!node || node === document.body || node.nodeType !== 1) return false;
  if (node.isContentEditable === true) return true;
  var tag = text(node.tagName).toLowerCase();
  if (tag === 'textarea') return !node.readOnly && !node.disabled;
  if (tag !== 'input' || node.readOnly || node.disabled) return false;
  return TEXT_INPUT_TYPES.indexOf(text(node.type).toLowerCase() || 'text') >= 0;
}

if (!window.__zanfoTextFocusWired) {
  window.__zanfoTextFocusWired = true;
  (function () {
    var accepted; // the value the shell last took; unknown at first
    function report() {
      var focused = isTextField(document.activeElement);
      if (focused === accepted) return;
      send('set_text_focus', { focused: focused }).then(function () {
        accepted = focused;
      }, function () {
        accepted = undefined;
      });
    }
    document.addEventListener('focusin', report, true);
    // During focusout the active element is still the one being left.
    document.addEventListener('focusout', function () { setTimeout(report, 0); }, true);
    report();
  })();
}
