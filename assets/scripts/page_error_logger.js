// Diagnostics of an editor page on the program's standard error: errors,
// failed loads, console errors and what the page shows after a few seconds,
// sent to a sink the interception answers itself. Injected only when
// ZANFO_HTTPS_LOG is set.
(function () {
  'use strict';
  var SINK = '@ZANFO_PAGE_LOG_SINK@/';
  // Taken now: a page's own wrapper must not see, or feed back, these reports.
  var request = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;

  // Fire and forget; a report that cannot be sent is never reported again.
  function send(kind, detail) {
    if (!request) return;
    try {
      var report = kind + ' ' + location.pathname + ' ' + detail;
      var sent = request(SINK + '?d=' + encodeURIComponent(report), { mode: 'no-cors' });
      if (sent && typeof sent.catch === 'function') sent.catch(function () {});
    } catch (e) {}
  }

  function bodyText(limit) {
    var body = document.body;
    if (!body) return null;
    var t = typeof body.innerText === 'string' ? body.innerText : body.textContent;
    return String(t || '').replace(/\s+/g, ' ').slice(0, limit);
  }

  function text(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  window.addEventListener('error', function (e) {
    var t = e.target;
    var where = e.filename || (t && typeof t.src === 'string' && t.src) || (t && typeof t.href === 'string' && t.href) || '';
    send('error', text(e.message) + ' @ ' + where + ':' + text(e.lineno));
  }, true);

  window.addEventListener('unhandledrejection', function (e) {
    try {
      var r = e.reason;
      send('rejection', r && r.stack ? String(r.stack) : r && r.message ? String(r.message) : String(r));
    } catch (err) {}
  });

  var consoleError = console.error;
  if (typeof consoleError === 'function') {
    console.error = function () {
      try {
        var parts = Array.prototype.map.call(arguments, function (a) {
          return a && a.stack ? String(a.stack) : String(a);
        });
        send('console', parts.join(' ').slice(0, 800));
      } catch (e) {}
      return consoleError.apply(console, arguments);
    };
  }

  document.addEventListener('DOMContentLoaded', function () {
    send('ready', text(bodyText(120)));
  });

  [3000, 8000].forEach(function (ms) {
    setTimeout(function () {
      var body = document.body;
      send('dopo ' + ms + 'ms', JSON.stringify({
        text: bodyText(160),
        nodes: body ? body.getElementsByTagName('*').length : 0,
        next: typeof window.next,
        flight: window.__next_f !== undefined && window.__next_f !== null,
        online: navigator.onLine,
        scripts: document.getElementsByTagName('script').length
      }));
    }, ms);
  });
})();
