// Document navigation (go to page, back, forward, find) and external links.

var IS_MAC = /Mac|iPhone|iPad/.test(text(navigator.platform));

if (!window.__zanfoNavWired) {
  window.__zanfoNavWired = true;
  (function () {
    var HISTORY_MAX = 50;
    var SETTLE_MS = 2000;
    var PAGE_PATTERN = /(\d+)\s*\/\s*(\d+)/;
    var indicator = null;
    var back = [];
    var forward = [];
    var pending = null;

    // The page indicator near the bottom edge: "3 / 12" in a leaf element.
    function findIndicator() {
      var limit = window.innerHeight - 60;
      var nodes = document.querySelectorAll('span, div');
      for (var i = 0; i < nodes.length; i++) {
        var n = nodes[i];
        if (!n.offsetParent || n.firstElementChild) continue;
        if (!(n.getBoundingClientRect().top > limit)) continue;
        if (PAGE_PATTERN.test(n.textContent || '')) return n;
      }
      return null;
    }

    function currentPage() {
      if (!indicator || !indicator.isConnected) indicator = findIndicator();
      if (!indicator) return null;
      var m = PAGE_PATTERN.exec(indicator.textContent || '');
      return m ? { page: parseInt(m[1], 10), count: parseInt(m[2], 10) } : null;
    }

    function scrollTo(n) {
      var page = document.querySelectorAll('[data-page-content]')[n - 1];
      if (!page) return false;
      page.scrollIntoView({ block: 'start' });
      return true;
    }

    function remember(stack, page) {
      if (stack[stack.length - 1] !== page) stack.push(page);
      if (stack.length > HISTORY_MAX) stack.shift();
    }

    // Jumps made with the pointer (thumbnails, outline, Ctrl/Cmd-click on an
    // internal link) count once the page indicator moves.
    document.addEventListener('pointerdown', function (e) {
      var t = e.target;
      if (!t || typeof t.closest !== 'function') return;
      var starts = !!t.closest('[class*="_sidebar"]') || ((e.ctrlKey || e.metaKey) && !!t.closest('[data-page-content]'));
      if (!starts) return;
      var cur = currentPage();
      if (cur) pending = { from: cur.page, at: Date.now() };
    }, true);
    setInterval(function () {
      if (!pending) return;
      var cur = currentPage();
      if (cur && cur.page !== pending.from) {
        remember(back, pending.from);
        forward.length = 0;
        pending = null;
      } else if (Date.now() - pending.at > SETTLE_MS) {
        pending = null;
      }
    }, 200);

    function travel(source, destination) {
      var cur = currentPage();
      var entry = source.pop();
      if (!cur || entry === undefined) return;
      remember(destination, cur.page);
      pending = null;
      scrollTo(entry);
    }

    function goTo(n) {
      var cur = currentPage();
      if (!cur || !(n >= 1) || n > cur.count) return false;
      if (n !== cur.page) {
        remember(back, cur.page);
        forward.length = 0;
      }
      pending = null;
      return scrollTo(n);
    }

    function prompt(texts) {
      var cur = currentPage();
      if (!cur || document.getElementById('zanfo-goto')) return;
      texts = texts || {};
      var count = cur.count;
      var backdrop = el('div', 'position:fixed;inset:0;z-index:2147483002;background:rgba(0,0,0,.25);display:flex;justify-content:center;align-items:flex-start;padding-top:18vh;font:inherit');
      backdrop.id = 'zanfo-goto';
      var box = el('div', 'background:#fff;border-radius:8px;box-shadow:0 8px 32px rgba(0,0,0,.25);padding:16px 18px;min-width:280px;font-size:13px;color:#212529');
      box.setAttribute('role', 'dialog');
      box.setAttribute('aria-modal', 'true');
      var field = el('input', 'width:100%;box-sizing:border-box;padding:6px 8px;border:1px solid #ced4da;border-radius:4px;font-size:14px');
      field.type = 'number';
      field.min = '1';
      field.max = String(count);
      field.value = String(cur.page);
      var label = el('label', 'display:block;margin-bottom:6px;color:#495057', fill(texts.label, '{n}', count));
      var row = el('div', 'display:flex;justify-content:flex-end;gap:8px;margin-top:14px');
      var cancel = el('button', 'padding:5px 14px;border-radius:4px;border:1px solid #bdbdbd;background:transparent;font:inherit;cursor:pointer', texts.cancel);
      var ok = el('button', 'padding:5px 14px;border-radius:4px;border:1px solid #0078d4;background:#0078d4;color:#fff;font:inherit;cursor:pointer', texts.ok);
      cancel.type = 'button';
      ok.type = 'button';
      function close() {
        backdrop.remove();
      }
      function confirm() {
        var n = parseInt(field.value, 10);
        if (n >= 1 && n <= count) {
          close();
          goTo(n);
        } else {
          field.style.borderColor = '#c62828';
          field.select();
        }
      }
      backdrop.addEventListener('mousedown', function (e) {
        if (e.target === backdrop) close();
      });
      field.addEventListener('keydown', function (e) {
        if (e.key === 'Enter') {
          e.preventDefault();
          confirm();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          close();
        }
      });
      cancel.addEventListener('click', close);
      ok.addEventListener('click', confirm);
      row.appendChild(cancel);
      row.appendChild(ok);
      box.appendChild(el('div', 'font-weight:600;font-size:14px;margin-bottom:10px', texts.title));
      box.appendChild(label);
      box.appendChild(field);
      box.appendChild(row);
      backdrop.appendChild(box);
      (document.body || document.documentElement).appendChild(backdrop);
      field.focus();
      field.select();
    }

    // The editor's own search answers Ctrl+F (Cmd+F on macOS).
    function find() {
      var target = document.activeElement || document.body;
      if (!target) return;
      target.dispatchEvent(new KeyboardEvent('keydown', {
        key: 'f', code: 'KeyF', ctrlKey: !IS_MAC, metaKey: IS_MAC, bubbles: true, cancelable: true
      }));
    }

    // Alt+arrow would take the webview back through its history, away from
    // the editor. On macOS Option+arrow moves by words and passes.
    window.addEventListener('keydown', function (e) {
      if (IS_MAC || !e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      var id = e.key === 'ArrowLeft' ? 'view.back' : e.key === 'ArrowRight' ? 'view.forward' : null;
      if (!id) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      quiet('run_menu_command', { id: id });
    }, true);

    window.__zanfoNav = {
      back: function () { travel(back, forward); },
      forward: function () { travel(forward, back); },
      goTo: goTo,
      prompt: prompt,
      find: find,
      state: function () {
        return { page: currentPage(), back: back.slice(), forward: forward.slice() };
      }
    };
  })();
}

// Links of the document asked to open apart go to the system's browser.
if (!window.__zanfoExternalLinksWired) {
  window.__zanfoExternalLinksWired = true;
  (function () {
    var saved = window.open;
    window.open = function (url, target, features) {
      if (url && /noopener|noreferrer/i.test(text(features))) {
        var absolute = null;
        try {
          absolute = new URL(String(url), location.href).href;
        } catch (e) {}
        if (absolute) {
          quiet('open_external', { url: absolute });
          return null;
        }
      }
      return typeof saved === 'function' ? saved.apply(window, arguments) : null;
    };
  })();
}
