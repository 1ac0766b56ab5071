// The page side of page-to-native calls: window.__ZANFO_IPC__.invoke.
// Injected into the top frame only, at document start, before any other
// script. The channel secret lives in this closure alone: a message without
// it (from a frame this script never ran in) is refused by the native side.
// JSON calls travel as script messages. Bytes take the layer's body scheme:
// a raw body is POSTed there, a byte answer is parked natively and fetched
// from there (WebKitGTK hands typed arrays of script messages to the native
// side as plain objects). A page that cannot reach the scheme falls back to
// Base64 text in the messages.
(function () {
  'use strict';
  if (window.__ZANFO_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[__ZANFO_IPC_HANDLER__];
  if (!channel || typeof channel.postMessage !== 'function') return;

  // Taken now, before the page's own scripts can replace them.
  var post = channel.postMessage.bind(channel);
  var secret = __ZANFO_IPC_SECRET__;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var U8 = Uint8Array;
  var isView = ArrayBuffer.isView;
  var AB = ArrayBuffer;
  var fromCharCode = String.fromCharCode;
  var btoa_ = window.btoa.bind(window);
  var atob_ = window.atob.bind(window);
  var nativeTo = U8.prototype.toBase64;
  var nativeFrom = U8.fromBase64;
  var fetch_ = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;
  var responseBuffer = window.Response && Response.prototype.arrayBuffer;
  var responseText = window.Response && Response.prototype.text;
  var headersGet = window.Headers && Headers.prototype.get;
  var encode = encodeURIComponent;
  var BODIES = __ZANFO_IPC_BODIES__;
  var schemeWorks = !!(fetch_ && responseBuffer && responseText && headersGet);

  function bytesOf(value) {
    if (value instanceof AB) return new U8(value);
    return new U8(value.buffer, value.byteOffset, value.byteLength);
  }

  function toBase64(bytes) {
    if (typeof nativeTo === 'function') return nativeTo.call(bytes);
    var parts = [];
    for (var i = 0; i < bytes.length; i += 0x8000) parts.push(fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    return btoa_(parts.join(''));
  }

  function fromBase64(text) {
    if (typeof nativeFrom === 'function') return nativeFrom.call(U8, text);
    var bin = atob_(text);
    var out = new U8(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function headersOf(options) {
    var out = {};
    var h = options && options.headers;
    if (!h) return out;
    if (typeof h.forEach === 'function' && typeof h.get === 'function') {
      h.forEach(function (v, k) { out[k] = String(v); });
      return out;
    }
    Object.keys(h).forEach(function (k) { out[k] = String(h[k]); });
    return out;
  }

  function errorText(e) {
    if (e && typeof e === 'object' && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // The native answer {ok, value | error | bytesAt | bytes64} as the
  // promise's outcome; byte answers become a Uint8Array.
  function settle(cmd, reply, resolve, reject) {
    var answer;
    try {
      answer = parse(reply);
    } catch (e) {
      reject('invoke: unreadable answer to ' + cmd);
      return;
    }
    if (!answer || answer.ok !== true) {
      reject(answer ? answer.error : 'invoke: empty answer to ' + cmd);
      return;
    }
    if (typeof answer.bytesAt === 'string') {
      fetchParked(cmd, answer.bytesAt).then(resolve, reject);
      return;
    }
    if (typeof answer.bytes64 === 'string') {
      try {
        resolve(fromBase64(answer.bytes64));
      } catch (e) {
        reject('invoke: unreadable bytes in the answer to ' + cmd);
      }
      return;
    }
    resolve(answer.value);
  }

  // A Response of the body scheme: bytes, or an answer in JSON.
  function readResponse(cmd, response, resolve, reject) {
    var type = headersGet.call(response.headers, 'content-type') || '';
    if (type.indexOf('application/octet-stream') === 0) {
      responseBuffer.call(response).then(function (buffer) { resolve(new U8(buffer)); }, function (e) {
        reject('invoke: unreadable bytes in the answer to ' + cmd + ': ' + errorText(e));
      });
      return;
    }
    responseText.call(response).then(function (text) { settle(cmd, text, resolve, reject); }, function (e) {
      reject('invoke: unreadable answer to ' + cmd + ': ' + errorText(e));
    });
  }

  function viaMessage(msg, cmd) {
    return new PromiseCtor(function (resolve, reject) {
      post(msg).then(function (reply) { settle(cmd, reply, resolve, reject); }, function (e) {
        reject(errorText(e));
      });
    });
  }

  function fetchParked(cmd, ticket) {
    return new PromiseCtor(function (resolve, reject) {
      var fallback = function () {
        viaMessage({ s: secret, cmd: cmd, bytesOf: ticket }, cmd).then(resolve, reject);
      };
      if (!schemeWorks) return fallback();
      fetch_(BODIES + 'bytes/' + ticket, { headers: { 'x-zanfo-ipc-secret': secret }, cache: 'no-store' }).then(
        function (response) { readResponse(cmd, response, resolve, reject); },
        function () {
          schemeWorks = false;
          fallback();
        }
      );
    });
  }

  function sendBody(cmd, bytes, headers) {
    var viaText = function () {
      return viaMessage({ s: secret, cmd: cmd, body64: toBase64(bytes), headers: headers }, cmd);
    };
    if (!schemeWorks) return viaText();
    return new PromiseCtor(function (resolve, reject) {
      fetch_(BODIES + 'call/' + encode(cmd), {
        method: 'POST',
        body: bytes,
        cache: 'no-store',
        headers: {
          'x-zanfo-ipc-secret': secret,
          'x-zanfo-ipc-length': String(bytes.byteLength),
          'x-zanfo-ipc-headers': encode(stringify(headers))
        }
      }).then(
        function (response) { readResponse(cmd, response, resolve, reject); },
        function () {
          // Refused before it reached the native side (a content policy):
          // the messages carry this body and every later one.
          schemeWorks = false;
          viaText().then(resolve, reject);
        }
      );
    });
  }

  function invoke(cmd, args, options) {
    if (typeof cmd !== 'string' || cmd === '')
      return PromiseCtor.reject('invoke: the command name must be a non-empty string');
    try {
      if (args instanceof AB || isView(args)) return sendBody(cmd, bytesOf(args), headersOf(options));
      var json = args === undefined || args === null ? '{}' : stringify(args);
      if (typeof json !== 'string') return PromiseCtor.reject('invoke: the arguments of ' + cmd + ' are not JSON');
      return viaMessage({ s: secret, cmd: cmd, args: json }, cmd);
    } catch (e) {
      return PromiseCtor.reject('invoke: the arguments of ' + cmd + ' are not JSON: ' + errorText(e));
    }
  }

  Object.defineProperty(window, '__ZANFO_IPC__', {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
