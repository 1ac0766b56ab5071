// The other half of window.__ZANFO_IPC__ (platform_ipc.js). It runs in the
// top frame of the document, in a script world of its own: page code cannot
// reach its objects, its built-ins or the message handler registered for
// this world. The secret of this document lives in this closure alone; a
// message without it is refused by the native side, and the next document
// gets another one. JSON calls travel as script messages. Bytes take the
// layer's body scheme: a raw body is POSTed there, a byte answer is parked
// natively and fetched from there (WebKitGTK hands typed arrays of script
// messages to the native side as plain objects). A document that cannot
// reach the scheme falls back to Base64 text in the messages. Small byte
// answers come in the reply itself, as Base64 text. Large bodies and byte
// answers cross between the two worlds through a message channel of their
// own, their buffer moved: an event's detail is copied into the world that
// reads it, twice over (serialized, then rebuilt).
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[__ZANFO_IPC_HANDLER__];
  if (!channel || typeof channel.postMessage !== 'function') return;
  var CALL = __ZANFO_IPC_CALL__;
  var ANSWER = __ZANFO_IPC_ANSWER__;
  var READY = __ZANFO_IPC_READY__;
  var BODIES = __ZANFO_IPC_BODIES__;
  var secret = __ZANFO_IPC_SECRET__;
  var PORT_BYTES = 256 * 1024;
  var post = channel.postMessage.bind(channel);
  var schemeWorks = typeof fetch === 'function';

  function toBase64(bytes) {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    var parts = [];
    for (var i = 0; i < bytes.length; i += 0x8000) parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    return btoa(parts.join(''));
  }

  function fromBase64(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
    var bin = atob(text);
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function errorText(e) {
    if (e && typeof e === 'object' && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function answer(id, fields) {
    fields.id = id;
    window.dispatchEvent(new CustomEvent(ANSWER, { detail: fields }));
  }

  // Bytes of the whole of their buffer, which a large answer hands over.
  function answerBytes(id, bytes) {
    if (bytes.byteLength < PORT_BYTES) return answer(id, { bytes: bytes });
    var channel = new MessageChannel();
    channel.port1.postMessage(bytes, [bytes.buffer]);
    channel.port1.close();
    window.dispatchEvent(new MessageEvent(ANSWER, { lastEventId: String(id), ports: [channel.port2] }));
  }

  // Byte answers ({ok, bytesAt | bytes64}) are read here; any other answer
  // goes to the page half as it came.
  function deliver(id, cmd, reply) {
    if (typeof reply !== 'string' || reply.indexOf('{"ok":true,"bytes') !== 0) return answer(id, { reply: reply });
    var parsed;
    try {
      parsed = JSON.parse(reply);
    } catch (e) {
      return answer(id, { error: 'invoke: unreadable answer to ' + cmd });
    }
    if (typeof parsed.bytesAt === 'string') return fetchParked(id, cmd, parsed.bytesAt);
    try {
      answerBytes(id, fromBase64(parsed.bytes64));
    } catch (e) {
      answer(id, { error: 'invoke: unreadable bytes in the answer to ' + cmd });
    }
  }

  // A JSON call goes as one text, which costs less to carry than an object:
  // the secret and the name as a JSON array, a line feed, the arguments.
  function callText(cmd, args) {
    return JSON.stringify([secret, cmd]) + '\n' + args;
  }

  function viaMessage(id, cmd, msg) {
    post(msg).then(function (reply) { deliver(id, cmd, reply); }, function (e) {
      answer(id, { error: errorText(e) });
    });
  }

  // A Response of the body scheme: bytes, or an answer in JSON.
  function readResponse(id, cmd, response) {
    var type = response.headers.get('content-type') || '';
    if (type.indexOf('application/octet-stream') === 0) {
      response.arrayBuffer().then(function (buffer) { answerBytes(id, new Uint8Array(buffer)); }, function (e) {
        answer(id, { error: 'invoke: unreadable bytes in the answer to ' + cmd + ': ' + errorText(e) });
      });
      return;
    }
    response.text().then(function (text) { deliver(id, cmd, text); }, function (e) {
      answer(id, { error: 'invoke: unreadable answer to ' + cmd + ': ' + errorText(e) });
    });
  }

  function fetchParked(id, cmd, ticket) {
    var fallback = function () { viaMessage(id, cmd, { s: secret, cmd: cmd, bytesOf: ticket }); };
    if (!schemeWorks) return fallback();
    fetch(BODIES + 'bytes/' + ticket, { headers: { 'x-zanfo-ipc-secret': secret }, cache: 'no-store' }).then(
      function (response) { readResponse(id, cmd, response); },
      function () {
        schemeWorks = false;
        fallback();
      }
    );
  }

  function sendBody(id, cmd, bytes, headers) {
    var viaText = function () { viaMessage(id, cmd, { s: secret, cmd: cmd, body64: toBase64(bytes), headers: headers }); };
    if (!schemeWorks) return viaText();
    fetch(BODIES + 'call/' + encodeURIComponent(cmd), {
      method: 'POST',
      body: bytes,
      cache: 'no-store',
      headers: {
        'x-zanfo-ipc-secret': secret,
        'x-zanfo-ipc-length': String(bytes.byteLength),
        'x-zanfo-ipc-headers': encodeURIComponent(JSON.stringify(headers))
      }
    }).then(
      function (response) { readResponse(id, cmd, response); },
      function () {
        // Refused before it reached the native side: the messages carry
        // this body and every later one.
        schemeWorks = false;
        viaText();
      }
    );
  }

  function isCall(d) {
    return !!d && typeof d === 'object' && typeof d.id === 'number' && typeof d.cmd === 'string';
  }

  function take(d) {
    var headers = {};
    if (d.headers && typeof d.headers === 'object')
      Object.keys(d.headers).forEach(function (k) { headers[k] = String(d.headers[k]); });
    try {
      if (d.body instanceof Uint8Array) sendBody(d.id, d.cmd, d.body, headers);
      else viaMessage(d.id, d.cmd, callText(d.cmd, typeof d.args === 'string' ? d.args : '{}'));
    } catch (err) {
      answer(d.id, { error: errorText(err) });
    }
  }

  window.addEventListener(CALL, function (e) {
    // A call with a large body comes through the port the event carries.
    var port = e instanceof MessageEvent && e.ports.length === 1 ? e.ports[0] : null;
    // The detail is read once: each read from this world may copy it anew.
    var d = port ? null : e.detail;
    if (!port && !isCall(d)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (!port) return take(d);
    port.onmessage = function (m) {
      port.onmessage = null;
      port.close();
      if (isCall(m.data)) take(m.data);
    };
  }, true);
  // Calls the page half made before this half was there.
  window.dispatchEvent(new CustomEvent(READY));
})();
