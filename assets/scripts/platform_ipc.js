// The page side of page-to-native calls: window.__ZANFO_IPC__.invoke.
// Injected into the top frame only, at document start, before any other
// script. The channel secret lives in this closure alone: a message without
// it (from a frame this script never ran in) is refused by the native side.
// Bytes travel as Base64 text: WebKitGTK hands typed arrays of script
// messages to the native side as plain objects.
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

  function invoke(cmd, args, options) {
    return new PromiseCtor(function (resolve, reject) {
      if (typeof cmd !== 'string' || cmd === '') {
        reject('invoke: the command name must be a non-empty string');
        return;
      }
      var msg = { s: secret, cmd: cmd };
      try {
        if (args instanceof AB || isView(args)) {
          msg.body64 = toBase64(bytesOf(args));
          msg.headers = headersOf(options);
        } else {
          var json = args === undefined || args === null ? '{}' : stringify(args);
          if (typeof json !== 'string') {
            reject('invoke: the arguments of ' + cmd + ' are not JSON');
            return;
          }
          msg.args = json;
        }
      } catch (e) {
        reject('invoke: the arguments of ' + cmd + ' are not JSON: ' + errorText(e));
        return;
      }
      post(msg).then(function (reply) {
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
        if (typeof answer.bytes64 === 'string') {
          try {
            resolve(fromBase64(answer.bytes64));
          } catch (e) {
            reject('invoke: unreadable bytes in the answer to ' + cmd);
          }
          return;
        }
        resolve(answer.value);
      }, function (e) {
        reject(errorText(e));
      });
    });
  }

  Object.defineProperty(window, '__ZANFO_IPC__', {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
