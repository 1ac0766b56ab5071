// The live channel's page side in desktop editor windows: operations an
// assistant asks for run through window.__ZANFO_MCP_LIVE__, with their files
// and progress carried over the live commands.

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
  var io = fileIo(id, 'mcp_live_read_input', 'mcp_live_write_output');
  io.signal = controller.signal;
  io.progress = function (done, total, message) {
    send('mcp_live_progress', {
      call: id,
      done: Number(done) || 0,
      total: present(total) ? Number(total) : null,
      message: present(message) ? String(message) : null
    }).catch(function () {});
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
