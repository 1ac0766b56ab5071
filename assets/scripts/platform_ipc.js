// The page side of page-to-native calls: window.__ZANFO_IPC__.invoke.
// Injected into the top frame only, at document start, before any other
// script, and only into documents whose origin may call commands. It holds no
// secret: each call goes, as a DOM event, to the other half of the channel
// (platform_ipc_world.js), which runs in a script world of its own that page
// code cannot reach, holds the document's secret and alone talks to the
// native side; large bodies and byte answers go through a message channel of
// their own instead, their buffer moved. A JSON call and its answer travel
// as text, which the other world reads as it is (an object would be copied
// into it). The built-ins used here are taken now, before the page's own
// scripts can replace them, and the objects handed around have no prototype.
(function () {
  'use strict';
  if (window.__ZANFO_IPC__) return;
  var CALL = __ZANFO_IPC_CALL__;
  var ANSWER = __ZANFO_IPC_ANSWER__;
  var READY = __ZANFO_IPC_READY__;

  var bind = Function.prototype.bind;
  var callFn = Function.prototype.call;
  // fn(thisArg, ...args) without looking anything up at call time.
  function uncurry(fn) { return bind.call(callFn, fn); }
  var getter = function (proto, name) { return uncurry(Object.getOwnPropertyDescriptor(proto, name).get); };

  var win = window;
  var create = Object.create;
  var keys = Object.keys;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var hasOwn = uncurry(Object.prototype.hasOwnProperty);
  var StringOf = String;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var rejected = bind.call(Promise.reject, Promise);
  var U8 = Uint8Array;
  var isView = ArrayBuffer.isView;
  var bufferLength = getter(ArrayBuffer.prototype, 'byteLength');
  var TypedProto = Object.getPrototypeOf(Uint8Array.prototype);
  var typedBuffer = getter(TypedProto, 'buffer');
  var typedOffset = getter(TypedProto, 'byteOffset');
  var typedLength = getter(TypedProto, 'byteLength');
  var viewBuffer = getter(DataView.prototype, 'buffer');
  var viewOffset = getter(DataView.prototype, 'byteOffset');
  var viewLength = getter(DataView.prototype, 'byteLength');
  var EventCtor = CustomEvent;
  var eventDetail = getter(CustomEvent.prototype, 'detail');
  var dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var listen = uncurry(EventTarget.prototype.addEventListener);
  var stopEvent = uncurry(Event.prototype.stopImmediatePropagation);
  var protoOf = Object.getPrototypeOf;
  var ChannelCtor = MessageChannel;
  var MessageEventCtor = MessageEvent;
  var messageEventProto = MessageEvent.prototype;
  var port1Of = getter(MessageChannel.prototype, 'port1');
  var port2Of = getter(MessageChannel.prototype, 'port2');
  var postToPort = uncurry(MessagePort.prototype.postMessage);
  var closePort = uncurry(MessagePort.prototype.close);
  var setOnMessage = uncurry(Object.getOwnPropertyDescriptor(MessagePort.prototype, 'onmessage').set);
  var eventPorts = getter(MessageEvent.prototype, 'ports');
  var eventLastId = getter(MessageEvent.prototype, 'lastEventId');
  var messageData = getter(MessageEvent.prototype, 'data');
  var indexOf = uncurry(String.prototype.indexOf);
  var slice = uncurry(String.prototype.slice);
  var charCodeAt = uncurry(String.prototype.charCodeAt);
  var PORT_BYTES = 256 * 1024;

  var pending = create(null);
  var next = 0;
  // Both halves start with the document, in either order: calls made before
  // the other half is there wait for it, until the document is parsed.
  var queued = [];
  var halfGone = false;

  var objectProto = Object.prototype;
  var arrayProto = Array.prototype;

  // A plain record or list is never a buffer: no exception to catch for it.
  function isBuffer(value) {
    if (typeof value !== 'object' || value === null) return false;
    var proto = protoOf(value);
    if (proto === objectProto || proto === arrayProto || proto === null) return false;
    try {
      bufferLength(value);
      return true;
    } catch (e) {
      return false;
    }
  }

  function bytesOf(value) {
    if (isBuffer(value)) return new U8(value);
    try {
      return new U8(typedBuffer(value), typedOffset(value), typedLength(value));
    } catch (e) {
      return new U8(viewBuffer(value), viewOffset(value), viewLength(value));
    }
  }

  // The page's own header names and values, as text.
  function headersOf(options) {
    var out = create(null);
    var h = options && options.headers;
    if (!h) return out;
    if (typeof h.forEach === 'function' && typeof h.get === 'function') {
      h.forEach(function (v, k) { out[k] = StringOf(v); });
      return out;
    }
    var names = keys(h);
    for (var i = 0; i < names.length; i++) out[names[i]] = StringOf(h[names[i]]);
    return out;
  }

  function errorText(e) {
    if (e && typeof e === 'object' && typeof e.message === 'string') return e.message;
    return StringOf(e);
  }

  function record(fields) {
    var out = create(null);
    var names = keys(fields);
    for (var i = 0; i < names.length; i++) out[names[i]] = fields[names[i]];
    return out;
  }

  // The native answer {ok, value | error} as the promise's outcome.
  function settle(waiter, reply) {
    var answer;
    try {
      answer = parse(reply);
    } catch (e) {
      waiter.reject('invoke: unreadable answer to ' + waiter.cmd);
      return;
    }
    if (!answer || typeof answer !== 'object' || answer.ok !== true) {
      waiter.reject(answer && typeof answer === 'object' ? answer.error : 'invoke: empty answer to ' + waiter.cmd);
      return;
    }
    waiter.resolve(answer.value);
  }

  // The one port of a message event: a large byte answer comes through it.
  function portOf(e) {
    if (protoOf(e) !== messageEventProto) return null;
    var ports = eventPorts(e);
    return ports.length === 1 ? ports[0] : null;
  }

  function takeBytes(id, port) {
    var waiter = pending[id];
    if (!waiter) return closePort(port);
    delete pending[id];
    setOnMessage(port, function (m) {
      setOnMessage(port, null);
      closePort(port);
      waiter.resolve(messageData(m));
    });
  }

  // A text answer: "r" (the native answer) or "e" (an error's text), the
  // call's id, a line feed, then the text.
  function takeText(d) {
    var nl = indexOf(d, '\n');
    if (nl < 0) return;
    var id = slice(d, 1, nl);
    var waiter = pending[id];
    if (!waiter) return;
    delete pending[id];
    var kind = charCodeAt(d, 0);
    if (kind === 114) settle(waiter, slice(d, nl + 1));
    else if (kind === 101) waiter.reject(slice(d, nl + 1));
    else waiter.reject('invoke: empty answer to ' + waiter.cmd);
  }

  listen(win, ANSWER, function (e) {
    stopEvent(e);
    var port = portOf(e);
    if (port) return takeBytes(eventLastId(e), port);
    var d = eventDetail(e);
    if (typeof d === 'string') return takeText(d);
    if (!d || typeof d !== 'object' || !hasOwn(d, 'id')) return;
    var waiter = pending[d.id];
    if (!waiter) return;
    delete pending[d.id];
    // Small byte answers come as an object; every other answer as text.
    if (hasOwn(d, 'bytes')) waiter.resolve(d.bytes);
    else waiter.reject('invoke: empty answer to ' + waiter.cmd);
  }, true);

  // The event's options, read when each event is made.
  var callInit = create(null);
  callInit.cancelable = true;

  // The other half takes the call by cancelling the event. A JSON call goes
  // as one text: its id, a line feed, its name as a JSON text, a line feed,
  // its arguments.
  function send(call) {
    if (call.body) {
      if (typedLength(call.body) >= PORT_BYTES) return sendByPort(call);
      callInit.detail = call;
    } else {
      callInit.detail = call.id + '\n' + stringify(call.cmd) + '\n' + call.args;
    }
    var event = new EventCtor(CALL, callInit);
    callInit.detail = null;
    return !dispatch(win, event);
  }

  // The call goes through the port the event carries, with a copy of the
  // body whose buffer moves: the page's own bytes stay as they are.
  function sendByPort(call) {
    var channel = new ChannelCtor();
    var ours = port1Of(channel);
    if (dispatch(win, new MessageEventCtor(CALL, record({ cancelable: true, ports: [port2Of(channel)] })))) {
      closePort(ours);
      return false;
    }
    var body = new U8(call.body);
    postToPort(ours, record({ id: call.id, cmd: call.cmd, headers: call.headers, body: body }), [typedBuffer(body)]);
    closePort(ours);
    return true;
  }

  function unavailable(call) {
    var waiter = pending[call.id];
    delete pending[call.id];
    if (waiter) waiter.reject('invoke: the page call channel is not available');
  }

  listen(win, READY, function (e) {
    stopEvent(e);
    var waiting = queued;
    queued = [];
    for (var i = 0; i < waiting.length; i++) if (!send(waiting[i])) queued[queued.length] = waiting[i];
  }, true);

  listen(win, 'DOMContentLoaded', function () {
    if (!queued.length) return;
    halfGone = true;
    var waiting = queued;
    queued = [];
    for (var i = 0; i < waiting.length; i++) unavailable(waiting[i]);
  }, true);

  function invoke(cmd, args, options) {
    if (typeof cmd !== 'string' || cmd === '') return rejected('invoke: the command name must be a non-empty string');
    var call = create(null);
    call.id = ++next;
    call.cmd = cmd;
    try {
      if (isBuffer(args) || isView(args)) {
        call.body = bytesOf(args);
        call.headers = headersOf(options);
      } else {
        var json = args === undefined || args === null ? '{}' : stringify(args);
        if (typeof json !== 'string') return rejected('invoke: the arguments of ' + cmd + ' are not JSON');
        call.args = json;
      }
    } catch (e) {
      return rejected('invoke: the arguments of ' + cmd + ' are not JSON: ' + errorText(e));
    }
    return new PromiseCtor(function (resolve, reject) {
      var waiter = create(null);
      waiter.cmd = cmd;
      waiter.resolve = resolve;
      waiter.reject = reject;
      pending[call.id] = waiter;
      if (send(call)) return;
      if (halfGone) unavailable(call);
      else queued[queued.length] = call;
    });
  }

  defineProperty(win, '__ZANFO_IPC__', record({
    value: freeze(record({ invoke: invoke })),
    writable: false,
    enumerable: false,
    configurable: false
  }));
})();
