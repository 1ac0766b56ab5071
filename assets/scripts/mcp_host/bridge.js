// The bridge host of the MCP mode's hidden editor window: operations run
// through window.__ZANFO_MCP__ over the MCP mode's commands.

var running = new Map();

window.__ZANFO_MCP_HOST__ = {
  protocol: 1,
  ready: function (info) {
    return send('mcp_ready', { info: info || {} });
  }
};

window.__zanfoMcpCall = function (id, op, args) {
  // The call's abort signal is made when the operation first looks at it
  // (most never do), already aborted when the call was cancelled before.
  var controller = null;
  var aborted = false;
  running.set(id, function () {
    if (controller) controller.abort();
    else aborted = true;
  });
  var io = fileIo(id, 'mcp_read_input', 'mcp_write_output');
  Object.defineProperty(io, 'signal', {
    enumerable: true,
    get: function () {
      if (!controller) {
        controller = new AbortController();
        if (aborted) controller.abort();
      }
      return controller.signal;
    }
  });
  io.progress = function (done, total, message) {
    try {
      return send('mcp_progress', {
        call: id,
        done: typeof done === 'number' && isFinite(done) ? done : 0,
        total: total === null || total === undefined ? null : Number(total),
        message: message === null || message === undefined ? null : String(message)
      }).catch(function () {});
    } catch (e) {
      return Promise.resolve();
    }
  };
  var done = function () {
    running.delete(id);
  };
  // The handlers hang on the promises themselves rather than on a chain
  // that would take each one over: fewer turns of the page's job queue.
  var replied = function (result) {
    send('mcp_reply', { call: id, ok: true, result: result === null || result === undefined ? null : result, error: null })
      .then(done, done);
  };
  var failed = function (err) {
    var code, message;
    try {
      code = err && err.code !== undefined && err.code !== null ? String(err.code) : 'INTERNAL';
      message = err && err.message !== undefined && err.message !== null ? String(err.message) : String(err);
    } catch (e) {
      // An error that cannot be told: no reply, as the call is over.
      return done();
    }
    send('mcp_reply', { call: id, ok: false, result: null, error: { code: code, message: message } }).then(done, done);
  };
  Promise.resolve().then(function () {
    var editor = window.__ZANFO_MCP__;
    var outcome;
    try {
      if (!editor || typeof editor[op] !== 'function') {
        var err = new Error('operation not supported by this editor version: ' + op);
        err.code = 'UNSUPPORTED';
        throw err;
      }
      outcome = Promise.resolve(editor[op](args, io));
    } catch (e) {
      return failed(e);
    }
    outcome.then(replied, failed);
  });
};

window.__zanfoMcpCancel = function (id) {
  var abort = running.get(id);
  if (abort) abort();
};
