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
// answers come in the reply itself, as Base64 text. An event's detail that
// is an object is copied into the world that reads it, twice over
// (serialized, then rebuilt): JSON calls and the answers that are text cross
// between the two worlds as text, large bodies and byte answers through a
// message channel of their own, their buffer moved.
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
  // The head of a JSON call's message, up to its command name.
  var callHead = '[' + JSON.stringify(secret) + ',';

  // A JSON call's message, which costs less to carry than an object: the
  // secret and the name (`name`, a JSON text) as a JSON array, a line feed,
  // the arguments.
  function callText(name, args) {
    return callHead + name + ']\n' + args;
  }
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

  // A text to the page half: "r" and the native answer, or "e" and an
  // error's text, after the call's id and a line feed.
  function answerText(kind, id, text) {
    window.dispatchEvent(new CustomEvent(ANSWER, { detail: kind + id + '\n' + text }));
  }

  function fail(id, text) {
    answerText('e', id, text);
  }

  // Bytes of the whole of their buffer, which a large answer hands over.
  function answerBytes(id, bytes) {
    if (bytes.byteLength < PORT_BYTES) {
      window.dispatchEvent(new CustomEvent(ANSWER, { detail: { id: id, bytes: bytes } }));
      return;
    }
    var channel = new MessageChannel();
    channel.port1.postMessage(bytes, [bytes.buffer]);
    channel.port1.close();
    window.dispatchEvent(new MessageEvent(ANSWER, { lastEventId: String(id), ports: [channel.port2] }));
  }

  // Byte answers ({ok, bytesAt | bytes64}) are read here; any other answer
  // goes to the page half as it came.
  function deliver(id, cmd, reply) {
    if (typeof reply !== 'string' || reply.indexOf('{"ok":true,"bytes') !== 0) return answerText('r', id, reply);
    var parsed;
    try {
      parsed = JSON.parse(reply);
    } catch (e) {
      return fail(id, 'invoke: unreadable answer to ' + cmd);
    }
    if (typeof parsed.bytesAt === 'string') return fetchParked(id, cmd, parsed.bytesAt);
    try {
      answerBytes(id, fromBase64(parsed.bytes64));
    } catch (e) {
      fail(id, 'invoke: unreadable bytes in the answer to ' + cmd);
    }
  }

  function viaMessage(id, cmd, msg) {
    post(msg).then(function (reply) { deliver(id, cmd, reply); }, function (e) {
      fail(id, errorText(e));
    });
  }

  // A Response of the body scheme: bytes, or an answer in JSON.
  function readResponse(id, cmd, response) {
    var type = response.headers.get('content-type') || '';
    if (type.indexOf('application/octet-stream') === 0) {
      response.arrayBuffer().then(function (buffer) { answerBytes(id, new Uint8Array(buffer)); }, function (e) {
        fail(id, 'invoke: unreadable bytes in the answer to ' + cmd + ': ' + errorText(e));
      });
      return;
    }
    response.text().then(function (text) { deliver(id, cmd, text); }, function (e) {
      fail(id, 'invoke: unreadable answer to ' + cmd + ': ' + errorText(e));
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
      else viaMessage(d.id, d.cmd, callText(JSON.stringify(d.cmd), typeof d.args === 'string' ? d.args : '{}'));
    } catch (err) {
      fail(d.id, errorText(err));
    }
  }

  // A JSON call as text: its id, a line feed, its name as a JSON text, a line
  // feed, its arguments. False when the text is no call.
  function takeText(d, e) {
    var a = d.indexOf('\n');
    var b = a < 0 ? -1 : d.indexOf('\n', a + 1);
    if (b < 0) return false;
    var name = d.slice(a + 1, b);
    var cmd;
    try {
      cmd = JSON.parse(name);
    } catch (err) {
      return false;
    }
    if (typeof cmd !== 'string') return false;
    e.preventDefault();
    e.stopImmediatePropagation();
    var id = d.slice(0, a);
    try {
      viaMessage(id, cmd, callText(name, d.slice(b + 1)));
    } catch (err) {
      fail(id, errorText(err));
    }
    return true;
  }

  window.addEventListener(CALL, function (e) {
    // A call with a large body comes through the port the event carries.
    var port = e instanceof MessageEvent && e.ports.length === 1 ? e.ports[0] : null;
    // The detail is read once: each read from this world may copy it anew.
    var d = port ? null : e.detail;
    if (typeof d === 'string') return takeText(d, e);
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
