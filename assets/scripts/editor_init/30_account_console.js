// Account and console capture, read by the shell's support request.

var ACCOUNT_COOKIES = ['hexclave-access', 'stack-access'];

function tokenPayload(token) {
  var parts = String(token).split('.');
  if (parts.length !== 3) return null;
  var binary = atob(parts[1].replace(/-/g, '+').replace(/_/g, '/'));
  var bytes = new Uint8Array(binary.length);
  for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  var payload = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  if (!payload || typeof payload !== 'object') return null;
  return payload.sub !== undefined && payload.sub !== null && payload.sub !== '' ? payload : null;
}

// The payload of the first sign-in token found, or null. A cookie whose
// percent-encoding is malformed throws: the page query then answers null.
function accountToken() {
  var entries = String(document.cookie || '').split(';').map(function (s) { return s.trim(); });
  for (var n = 0; n < ACCOUNT_COOKIES.length; n++) {
    var prefix = ACCOUNT_COOKIES[n] + '=';
    var entry = null;
    for (var i = 0; i < entries.length && entry === null; i++) if (entries[i].indexOf(prefix) === 0) entry = entries[i];
    if (entry === null) continue;
    var raw = decodeURIComponent(entry.slice(prefix.length));
    var items;
    try {
      var parsed = JSON.parse(raw);
      items = Array.isArray(parsed) ? parsed : [parsed];
    } catch (e) {
      items = [raw];
    }
    for (var k = 0; k < items.length; k++) {
      try {
        var payload = tokenPayload(items[k]);
        if (payload) return payload;
      } catch (e) {}
    }
  }
  return null;
}

if (!window.__zanfoAccountWired) {
  window.__zanfoAccountWired = true;
  window.__zanfoAccountEmail = function () {
    var payload = accountToken();
    if (!payload || payload.is_anonymous === true || payload.email === undefined || payload.email === null) return null;
    return String(payload.email);
  };
  window.__zanfoAccountInfo = function () {
    var payload = accountToken();
    var signedIn = !!payload && payload.is_anonymous !== true;
    var email = signedIn && payload.email !== undefined && payload.email !== null ? String(payload.email) : null;
    return JSON.stringify({ signedIn: signedIn, email: email });
  };
}

var MAX_LINES = 1000;
var MAX_LINE = 2000;
var CONSOLE_LEVELS = ['log', 'info', 'warn', 'error', 'debug'];

function isErrorObject(v) {
  return v instanceof Error || Object.prototype.toString.call(v) === '[object Error]';
}

function consoleText(v) {
  if (typeof v === 'string') return v;
  if (v && typeof v === 'object' && isErrorObject(v)) return v.stack ? String(v.stack) : v.name + ': ' + v.message;
  try {
    var json = JSON.stringify(v);
    return json === undefined ? '' : json;
  } catch (e) {
    return String(v);
  }
}

if (!window.__zanfoConsoleWired) {
  window.__zanfoConsoleWired = true;
  (function () {
    var lines = [];
    function record(level, args) {
      var message;
      try {
        message = Array.prototype.map.call(args, consoleText).join(' ');
      } catch (e) {
        message = '(non leggibile)';
      }
      if (message.length > MAX_LINE) message = message.slice(0, MAX_LINE) + '\u2026';
      lines.push(new Date().toISOString() + ' ' + level + ' ' + message);
      if (lines.length > MAX_LINES) lines.splice(0, lines.length - MAX_LINES);
    }

    // Each level keeps a stack of layers: the function in place now, then
    // each one the page assigns. Reading always gives the wrapper, which
    // records at depth 0 and calls the layer `depth` places below the top, so
    // a page wrapper that calls what it read goes down the stack, not round.
    CONSOLE_LEVELS.forEach(function (name) {
      var first = console[name];
      if (typeof first !== 'function') return;
      var layers = [first];
      var depth = 0;
      var level = name.toUpperCase();
      function wrapper() {
        if (depth === 0) record(level, arguments);
        var layer = layers[layers.length - 1 - depth];
        if (!layer) return undefined;
        depth += 1;
        try {
          return layer.apply(console, arguments);
        } finally {
          depth -= 1;
        }
      }
      try {
        Object.defineProperty(console, name, {
          configurable: true,
          enumerable: true,
          get: function () { return wrapper; },
          set: function (fn) {
            if (fn === wrapper) {
              if (layers.length > 1) layers.pop();
            } else if (typeof fn === 'function') {
              layers.push(fn);
            }
          }
        });
      } catch (e) {
        console[name] = wrapper;
      }
    });

    window.addEventListener('error', function (e) {
      var detail = text(e.message) + ' @ ' + text(e.filename) + ':' + text(e.lineno);
      if (e.error && e.error.stack) detail += '\n' + e.error.stack;
      record('UNCAUGHT', [detail]);
    }, true);
    window.addEventListener('unhandledrejection', function (e) {
      record('REJECTION', [e.reason]);
    });
    window.__zanfoConsoleText = function () {
      return lines.join('\n');
    };
  })();
}
