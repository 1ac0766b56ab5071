// The live channel's page side in desktop editor windows: the editor announces
// itself through window.__ZANFO_MCP_HOST__, and operations an assistant asks
// for run in the editor with their files and progress carried over commands.
(function () {
  'use strict';
  // Evaluated at every page start and again after every load: install once.
  if (window.__ZANFO_MCP_HOST__) return;

  var LOOK_MS = 50;
  var MAX_LOOKS = 200;

  // The call object may arrive after this script; each command waits for it.
  function internals() {
    return new Promise(function (resolve, reject) {
      var looks = 0;
      (function look() {
        var ipc = window.__ZANFO_IPC__;
        if (ipc && typeof ipc.invoke === 'function') return resolve(ipc);
        if (looks >= MAX_LOOKS) return reject(new Error('Zanfo IPC non disponibile'));
        looks += 1;
        setTimeout(look, LOOK_MS);
      })();
    });
  }

  function send(cmd, args, options) {
    return internals().then(function (ipc) {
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

  function present(v) {
    return v !== null && v !== undefined;
  }

  var active = new Map();

  window.__ZANFO_MCP_HOST__ = {
    protocol: 1,
    ready: function (info) {
      return send('mcp_live_ready', { info: info || {} });
    }
  };

  window.__zanfoMcpLiveCall = function (id, op, args, basedOn) {
    var controller = new AbortController();
    active.set(id, controller);
    var io = {
      signal: controller.signal,
      readInput: function (token) {
        return send('mcp_live_read_input', { call: id, token: String(token) }).then(toBytes);
      },
      writeOutput: function (name, bytes) {
        return send('mcp_live_write_output', asBody(bytes), {
          headers: { 'x-zanfo-call': String(id), 'x-zanfo-output': String(name) }
        });
      },
      progress: function (done, total, message) {
        send('mcp_live_progress', {
          call: id,
          done: Number(done) || 0,
          total: present(total) ? Number(total) : null,
          message: present(message) ? String(message) : null
        }).catch(function () {});
      }
    };
    if (basedOn) io.basedOn = basedOn;
    var finish = function () {
      active.delete(id);
    };
    Promise.resolve()
      .then(function () {
        var editor = window.__ZANFO_MCP_LIVE__;
        if (!editor || typeof editor.run !== 'function') {
          var err = new Error('this version of the editor cannot work in the window');
          err.code = 'UNSUPPORTED';
          throw err;
        }
        return editor.run(op, args, io);
      })
      .then(
        function (result) {
          return send('mcp_live_reply', { call: id, ok: true, result: present(result) ? result : null, error: null });
        },
        function (err) {
          var code = err && present(err.code) ? String(err.code) : 'INTERNAL';
          var message = err && present(err.message) ? String(err.message) : String(err);
          return send('mcp_live_reply', { call: id, ok: false, result: null, error: { code: code, message: message } });
        }
      )
      .then(finish, finish);
  };

  window.__zanfoMcpLiveCancel = function (id) {
    var controller = active.get(id);
    if (controller) controller.abort();
  };
})();
