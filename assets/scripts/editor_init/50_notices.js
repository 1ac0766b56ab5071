// Notices over the editor page: downloads, the application update offer and
// the tutorials offer. Their texts come translated from the shell.

var NOTICE_CARD = 'background:#fff;border:1px solid #dee2e6;border-radius:6px;box-shadow:0 4px 16px rgba(0,0,0,.15);font-size:13px;color:#212529;font-family:inherit';
var NOTICE_HEAD = 'display:flex;align-items:flex-start;gap:8px';
var NOTICE_TITLE = 'flex:1;font-weight:bold;line-height:1.35';

function noticeButton(label, primary, colour) {
  var look = primary
    ? 'background:' + colour + ';color:#fff;border:1px solid ' + colour
    : 'background:#fff;color:#495057;border:1px solid #dee2e6';
  var b = el('button', 'padding:5px 12px;font:inherit;font-size:12px;font-weight:500;border-radius:5px;cursor:pointer;' + look, label);
  b.type = 'button';
  return b;
}

// Asks the shell for an offer once the page has a body, and shows it.
function offerWhenBody(cmd, retryMs, show) {
  (function ask() {
    if (!document.body) {
      setTimeout(ask, retryMs);
      return;
    }
    send(cmd).then(function (offer) {
      if (offer && typeof offer === 'object') show(offer);
    }, noop);
  })();
}

if (!window.__zanfoDownloadsWired) {
  window.__zanfoDownloadsWired = true;
  (function () {
    var STAY_MS = 10000;

    function column() {
      var stack = document.getElementById('zanfo-download-stack');
      if (stack || !document.body) return stack;
      stack = el('div', 'position:fixed;right:16px;bottom:48px;z-index:2147483001;display:flex;flex-direction:column;gap:8px;max-width:380px;font-family:inherit');
      stack.id = 'zanfo-download-stack';
      document.body.appendChild(stack);
      return stack;
    }

    window.__zanfoDownloadNotice = function (notice) {
      var stack = column();
      if (!stack || !notice || typeof notice !== 'object') return;
      var texts = notice.texts || {};
      var ok = notice.ok === true;
      var card = el('div', NOTICE_CARD + ';border-left:4px solid ' + (ok ? '#2e7d32' : '#c62828') + ';padding:10px 12px');
      card.setAttribute('role', 'status');
      var timer = null;
      function remove() {
        clearTimeout(timer);
        card.remove();
      }
      var head = el('div', 'display:flex;align-items:center;gap:8px');
      head.appendChild(el('div', 'flex:1;font-weight:bold', ok ? texts.done : texts.failed));
      head.appendChild(closeButton(texts.close, remove));
      var row = el('div', 'display:flex;align-items:center;gap:8px;margin-top:6px');
      var oneLine = 'flex:1;min-width:0;white-space:nowrap;overflow:hidden;text-overflow:ellipsis';
      if (ok && notice.path) {
        var path = notice.path;
        var link = el('a', oneLine + ';color:#0078d4;text-decoration:underline;cursor:pointer', notice.name);
        link.href = '#';
        link.title = text(texts.open);
        link.addEventListener('click', function (e) {
          e.preventDefault();
          quiet('open_download', { path: path });
          remove();
        });
        var folder = el('button', 'flex:none;width:28px;height:28px;display:flex;align-items:center;justify-content:center;border:1px solid #dee2e6;border-radius:4px;background:#f8f9fa;color:#495057;padding:0;cursor:pointer');
        folder.type = 'button';
        folder.title = text(texts.reveal);
        folder.setAttribute('aria-label', text(texts.reveal));
        folder.appendChild(icon(16, 'currentColor', ICONS.folder));
        folder.addEventListener('click', function () {
          quiet('reveal_download', { path: path });
          remove();
        });
        row.appendChild(link);
        row.appendChild(folder);
      } else {
        row.appendChild(el('span', oneLine + ';color:#495057', notice.name));
      }
      card.appendChild(head);
      card.appendChild(row);
      card.addEventListener('mouseenter', function () { clearTimeout(timer); });
      card.addEventListener('mouseleave', function () {
        clearTimeout(timer);
        timer = setTimeout(remove, STAY_MS);
      });
      stack.appendChild(card);
      timer = setTimeout(remove, STAY_MS);
    };
  })();
}

if (!window.__zanfoAppUpdateWired) {
  window.__zanfoAppUpdateWired = true;
  (function () {
    function show(offer) {
      if (!document.body || document.getElementById('zanfo-app-update')) return;
      var t = offer.texts || {};
      var card = el('div', NOTICE_CARD + ';position:fixed;right:16px;bottom:48px;z-index:2147483002;width:340px;border-left:4px solid #0078d4;padding:12px 14px');
      card.id = 'zanfo-app-update';
      card.setAttribute('role', 'dialog');
      card.setAttribute('aria-live', 'polite');
      function remove() { card.remove(); }
      var head = el('div', NOTICE_HEAD);
      head.appendChild(icon(18, '#0078d4', ICONS.download));
      head.appendChild(el('div', NOTICE_TITLE, t.title));
      head.appendChild(closeButton(t.close, remove));
      var message = el('div', 'margin:6px 0 10px 26px;color:#495057;line-height:1.4', t.question);
      var row = el('div', 'display:flex;justify-content:flex-end;gap:8px');
      var later = noticeButton(t.later, false);
      var install = noticeButton(t.install, true, '#0078d4');
      later.addEventListener('click', remove);
      install.addEventListener('click', function () {
        later.disabled = true;
        install.disabled = true;
        install.style.opacity = '.6';
        message.textContent = text(t.downloading);
        send('install_app_update').then(function () {
          message.textContent = text(t.started);
          var done = noticeButton(t.close, false);
          done.addEventListener('click', remove);
          row.replaceChildren(done);
        }, function (e) {
          message.textContent = fill(t.failed, '{}', errorText(e));
          later.disabled = false;
          install.disabled = false;
          install.style.opacity = '';
        });
      });
      row.appendChild(later);
      row.appendChild(install);
      card.appendChild(head);
      card.appendChild(message);
      card.appendChild(row);
      document.body.appendChild(card);
    }

    window.__zanfoAppUpdateCheck = function () {
      offerWhenBody('app_update_offer', 500, show);
    };
    window.__zanfoAppUpdateCheck();
  })();
}

if (/^\/editor/.test(location.pathname) && !window.__zanfoTutorialsWired) {
  window.__zanfoTutorialsWired = true;
  (function () {
    var BLU = '#3b5bdb';

    function show(offer) {
      if (!document.body || document.getElementById('zanfo-tutorials-notice')) return;
      var card = el('div', NOTICE_CARD + ';position:fixed;top:64px;right:16px;z-index:2147483002;width:340px;border:1px solid #d5ddf5;border-left:4px solid ' + BLU + ';border-radius:8px;box-shadow:0 6px 20px rgba(30,45,90,.18);padding:12px 14px;opacity:0;transform:translateY(-8px);transition:opacity .25s ease,transform .25s ease');
      card.id = 'zanfo-tutorials-notice';
      card.setAttribute('role', 'status');
      card.setAttribute('aria-live', 'polite');
      var answered = false;
      function answer(open) {
        if (answered) return;
        answered = true;
        card.style.opacity = '0';
        setTimeout(function () { card.remove(); }, 250);
        quiet('tutorials_offer_answer', { open: open });
      }
      var head = el('div', NOTICE_HEAD);
      head.appendChild(icon(18, BLU, ICONS.play));
      head.appendChild(el('div', NOTICE_TITLE, offer.title));
      head.appendChild(closeButton(offer.close, function () { answer(false); }));
      var row = el('div', 'display:flex;justify-content:flex-end;gap:8px');
      var later = noticeButton(offer.later, false);
      var open = noticeButton(offer.open, true, BLU);
      later.addEventListener('click', function () { answer(false); });
      open.addEventListener('click', function () { answer(true); });
      row.appendChild(later);
      row.appendChild(open);
      card.appendChild(head);
      card.appendChild(el('div', 'margin:6px 0 10px 26px;color:#495057;line-height:1.45', offer.text));
      card.appendChild(row);
      document.body.appendChild(card);
      var enter = function () {
        card.style.opacity = '1';
        card.style.transform = 'none';
      };
      if (typeof window.requestAnimationFrame === 'function') window.requestAnimationFrame(enter);
      else setTimeout(enter, 16);
    }

    setTimeout(function () {
      offerWhenBody('tutorials_offer', 1000, show);
    }, 6000);
  })();
}
