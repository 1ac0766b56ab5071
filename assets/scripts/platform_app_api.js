// The page API of the program's own pages: window.__ZANFO_APP__. Injected
// after the call object, on pages of the app schemes only.
(function () {
  'use strict';
  var schemes = __ZANFO_APP_SCHEMES__;
  var label = __ZANFO_WINDOW_LABEL__;
  if (window.__ZANFO_APP__ || !window.__ZANFO_IPC__) return;
  if (schemes.indexOf(String(location.protocol).replace(/:$/, '')) < 0) return;
  var invoke = window.__ZANFO_IPC__.invoke;

  function currentWindow() {
    return Object.freeze({
      label: label,
      close: function () { return invoke('plugin:window|close', {}); }
    });
  }

  var api = {
    core: Object.freeze({
      invoke: function (cmd, args, options) { return invoke(cmd, args, options); }
    }),
    dialog: Object.freeze({
      open: function (options) { return invoke('plugin:dialog|open', { options: options || {} }); },
      save: function (options) { return invoke('plugin:dialog|save', { options: options || {} }); },
      message: function (message, options) {
        var o = typeof options === 'string' ? { title: options } : (options || {});
        return invoke('plugin:dialog|message', {
          message: String(message),
          title: o.title,
          kind: o.kind,
          okLabel: o.okLabel,
          cancelLabel: o.cancelLabel
        });
      }
    }),
    shell: Object.freeze({
      open: function (path, openWith) { return invoke('plugin:shell|open', { path: path, with: openWith }); }
    }),
    window: Object.freeze({ getCurrentWindow: currentWindow })
  };

  Object.defineProperty(window, '__ZANFO_APP__', {
    value: Object.freeze(api),
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
