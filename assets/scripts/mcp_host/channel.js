// The head of both host scripts: the MCP mode's bridge host in its hidden
// window and the live channel's host in desktop editor windows. Both publish
// window.__ZANFO_MCP_HOST__ and are evaluated at every page start and again
// after every load: the first evaluation in a document installs everything.
if (window.__ZANFO_MCP_HOST__) return;

var LOOK_MS = 50;
var MAX_LOOKS = 200;

// The layer's call object, once it is there.
function callObject() {
  var ipc = window.__ZANFO_IPC__;
  return ipc && typeof ipc.invoke === 'function' ? ipc : null;
}

// The layer's call object may arrive after this script: each command waits
// for it, looking every 50 ms, about 10 s at most.
function channel() {
  return new Promise(function (resolve, reject) {
    var looks = 0;
    (function look() {
      var ipc = callObject();
      if (ipc) return resolve(ipc);
      if (looks >= MAX_LOOKS) return reject(new Error('Zanfo IPC non disponibile'));
      looks += 1;
      setTimeout(look, LOOK_MS);
    })();
  });
}

function send(cmd, args, options) {
  // Once the call object is there, straight to it.
  var ipc = callObject();
  if (ipc) {
    try {
      return Promise.resolve(ipc.invoke(cmd, args, options));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  return channel().then(function (ipc) {
    return ipc.invoke(cmd, args, options);
  });
}

function toBytes(answer) {
  if (answer instanceof Uint8Array) return answer;
  if (Object.prototype.toString.call(answer) === '[object ArrayBuffer]') return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  return new Uint8Array(answer || []);
}

function asBody(bytes) {
  if (ArrayBuffer.isView(bytes) && !(bytes instanceof Uint8Array))
    return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return bytes;
}

// The file half of an operation's io: inputs by token, outputs by name with
// their bytes as the raw body.
function fileIo(id, readCommand, writeCommand) {
  return {
    readInput: function (token) {
      return send(readCommand, { call: id, token: String(token) }).then(toBytes);
    },
    writeOutput: function (name, bytes) {
      return send(writeCommand, asBody(bytes), {
        headers: { 'x-zanfo-call': String(id), 'x-zanfo-output': String(name) }
      });
    }
  };
}
