// Update banner, build reports, the blank-page watch and the ready event.

var EDITOR_PATH = /^\/(editor(\/|$)|zanfo\/editor)/;
var ON_HTTPS = location.protocol === 'https:';
var LOADED = document.readyState !== 'loading';

if (!window.__zanfoUpdateBanner) {
  window.__zanfoUpdateBanner = true;
  (function () {
    var FALLBACK = {
      it: { updateAvailable: "\u00c8 disponibile un aggiornamento dell'editor.", updateNow: 'Riavvia ora', updateLater: 'Dopo' },
      en: { updateAvailable: 'A new version of the editor is available.', updateNow: 'Restart now', updateLater: 'Later' }
    };

    function language() {
      var lang = (document.documentElement && document.documentElement.lang) || navigator.language || 'it';
      return text(lang).toLowerCase().indexOf('it') === 0 ? 'it' : 'en';
    }

    function localeTexts(lang) {
      var texts = Object.assign({}, FALLBACK[lang]);
      var request;
      try {
        request = Promise.resolve(fetch('/locales/' + lang + '.json'));
      } catch (e) {
        request = Promise.reject(e);
      }
      return request.then(function (r) {
        if (!r.ok) throw new Error('status ' + r.status);
        return r.json();
      }).then(function (json) {
        var pwa = json && json.pwa;
        if (pwa && typeof pwa === 'object') Object.assign(texts, pwa);
        return texts;
      }, function () {
        return Object.assign({}, FALLBACK[lang]);
      });
    }

    // A waiting service worker must take over before the reload, or the page
    // comes back as it was; this never happens where the shell keeps the copy.
    function restart(buttons, button) {
      var worker = window.__zanfoSwWaiting;
      var container = navigator.serviceWorker;
      if (!worker || !container) {
        location.reload();
        return;
      }
      buttons.forEach(function (b) { b.disabled = true; });
      button.style.opacity = '.7';
      button.style.cursor = 'progress';
      var done = false;
      function reload() {
        if (done) return;
        done = true;
        location.reload();
      }
      function settled() {
        return worker.state === 'activated' || worker.state === 'redundant';
      }
      if (settled()) {
        reload();
        return;
      }
      worker.addEventListener('statechange', function () { if (settled()) reload(); });
      container.addEventListener('controllerchange', reload);
      setTimeout(reload, 30000);
      if (worker.state === 'installed') {
        try {
          worker.postMessage({ type: 'SKIP_WAITING' });
        } catch (e) {
          reload();
        }
      }
    }

    function show(texts) {
      if (document.getElementById('zanfo-update-banner') || !document.body) return;
      var bar = el('div', 'position:fixed;top:0;left:0;right:0;z-index:2147483000;height:40px;display:flex;align-items:center;justify-content:center;gap:10px;padding:0 14px;box-sizing:border-box;background:#fff8e1;border-bottom:1px solid #ffe082;font-size:13px;color:#5d4037;font-family:inherit');
      bar.id = 'zanfo-update-banner';
      bar.setAttribute('role', 'status');
      var now = el('button', 'padding:4px 12px;border-radius:4px;border:1px solid #f57f17;background:#f57f17;color:#fff;font:inherit;font-size:12px;cursor:pointer', texts.updateNow);
      var later = el('button', 'padding:4px 12px;border-radius:4px;border:1px solid #bdbdbd;background:transparent;color:#5d4037;font:inherit;font-size:12px;cursor:pointer', texts.updateLater);
      now.type = 'button';
      later.type = 'button';
      later.title = text(texts.updateLater);
      now.addEventListener('click', function () { restart([now, later], now); });
      later.addEventListener('click', function () { bar.remove(); });
      bar.appendChild(icon(18, '#f57f17', ICONS.refresh));
      bar.appendChild(el('span', 'flex:1', texts.updateAvailable));
      bar.appendChild(now);
      bar.appendChild(later);
      document.body.appendChild(bar);
    }

    window.addEventListener('zanfo-desktop-update-available', function () {
      localeTexts(language()).then(show);
    });
  })();
}

// The build this page came with, for the shell's comparison of windows.
if (ON_HTTPS && LOADED) {
  (function () {
    var comments = '';
    Array.prototype.forEach.call(document.childNodes, function (node) {
      if (node.nodeType === 8) comments += '<!--' + node.data + '-->';
    });
    var scripts = Array.prototype.map.call(document.getElementsByTagName('script'), function (s) {
      return s.textContent || '';
    }).join('');
    var at = scripts.indexOf('build-v-');
    var part = at < 0 ? '' : scripts.slice(Math.max(0, at - 24), at + 64);
    quiet('report_build', { loadedHtml: comments + part });
  })();
}

// Only where the shell keeps no offline copy of its own (Windows).
if (ON_HTTPS && LOADED && EDITOR_PATH.test(location.pathname) && navigator.serviceWorker && !window.__zanfoServiceWorker) {
  window.__zanfoServiceWorker = true;
  (function () {
    var platform = navigator.platform || navigator.userAgent || '';
    if (!/win/i.test(platform)) return;
    var container = navigator.serviceWorker;
    function reportCopy() {
      quiet('report_offline_copy', { available: !!container.controller });
    }
    function announce(worker) {
      window.__zanfoSwWaiting = worker;
      window.dispatchEvent(new CustomEvent('zanfo-desktop-update-available', { detail: { source: 'service-worker' } }));
    }
    reportCopy();
    container.addEventListener('controllerchange', reportCopy);
    Promise.resolve(container.register('/editor-sw.js', { scope: '/editor' })).then(function (registration) {
      if (registration.waiting && container.controller) announce(registration.waiting);
      registration.addEventListener('updatefound', function () {
        var worker = registration.installing;
        if (!worker) return;
        worker.addEventListener('statechange', function () {
          if (worker.state === 'installed' && container.controller) announce(worker);
        });
      });
    }).catch(noop);
  })();
}

// An editor page still blank 20 s after it started is reloaded, at most once
// every 5 minutes per window, so it cannot loop.
if (ON_HTTPS && EDITOR_PATH.test(location.pathname) && !window.__zanfoBlankWatch) {
  window.__zanfoBlankWatch = true;
  setTimeout(function () {
    var KEY = 'zanfo-blank-reload';
    var body = document.body;
    var blank = !body || (visibleText(body).trim() === '' && !body.querySelector('img, svg, canvas'));
    if (!blank) return;
    var last = 0;
    try {
      last = Number(window.sessionStorage.getItem(KEY)) || 0;
    } catch (e) {}
    var now = Date.now();
    if (now - last < 5 * 60 * 1000) return;
    try {
      window.sessionStorage.setItem(KEY, String(now));
    } catch (e) {}
    quiet('debug_log', { message: "pagina dell'editor vuota dopo 20 s: ricarico" });
    location.reload();
  }, 20000);
}

// The editor's version for the About window: the number of its service
// worker, then the engine and build details once the editor object exists.
if (ON_HTTPS && LOADED && !window.__zanfoVersionAsked) {
  window.__zanfoVersionAsked = true;
  (function () {
    var request;
    try {
      request = Promise.resolve(fetch('/editor-sw.js', { cache: 'no-store' }));
    } catch (e) {
      return;
    }
    request.then(function (r) {
      return r.ok ? r.text() : '';
    }).then(function (source) {
      var m = /CACHE_VERSION\s*=\s*['"]([^'"]+)['"]/.exec(text(source));
      if (!m) return;
      var version = m[1];
      quiet('report_editor_version', { version: version });
      var tries = 0;
      (function details() {
        tries += 1;
        var editor = window.__ZANFO_EDITOR__;
        if (editor && typeof editor.getBuildInfo === 'function') {
          var info = null;
          var engine = null;
          try {
            info = editor.getBuildInfo();
          } catch (e) {}
          try {
            engine = typeof editor.getRadaeeVersion === 'function' ? editor.getRadaeeVersion() : null;
          } catch (e) {}
          info = info || {};
          quiet('report_editor_version', {
            version: version,
            radaee: engine === undefined ? null : engine,
            buildTime: info.time === undefined ? null : info.time,
            buildId: info.id === undefined ? null : info.id
          });
          return;
        }
        if (tries < 150) setTimeout(details, 2000);
      })();
    }).catch(noop);
  })();
}

// The desktop hooks are in place.
window.dispatchEvent(new Event('zanfo-desktop-ready'));
