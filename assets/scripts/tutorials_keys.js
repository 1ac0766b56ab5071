// Keyboard use of the tutorials page: arrows through the list, Enter and
// Space for the player, Escape closes the window.
(function () {
  if (window.__zanfoTutorialsKeys) return;
  window.__zanfoTutorialsKeys = true;

  function items() {
    return Array.prototype.slice.call(document.querySelectorAll('.tutorials-list .tutorials-item'));
  }
  function player() {
    return document.querySelector('.tutorials-player video');
  }
  function isTextField(el) {
    if (!el || el.nodeType !== 1) return false;
    if (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') return true;
    if (el.isContentEditable === true) return true;
    var editable = el.getAttribute('contenteditable');
    return editable !== null && editable !== 'false';
  }
  function fieldHasText(el) {
    if (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') return (el.value || '') !== '';
    return (el.textContent || '') !== '';
  }
  function fullScreen() {
    return !!(document.fullscreenElement || document.webkitFullscreenElement);
  }
  function closeWindow() {
    function direct() {
      try { window.close(); } catch (err) {}
    }
    var ipc = window.__ZANFO_IPC__;
    if (!ipc || typeof ipc.invoke !== 'function') return direct();
    try {
      var p = ipc.invoke('close_window');
      if (p && typeof p.then === 'function') p.then(null, direct);
    } catch (err) {
      direct();
    }
  }
  function play(video) {
    try {
      var p = video.play();
      if (p && typeof p.catch === 'function') p.catch(function () {});
    } catch (err) {}
  }
  function isSpace(e) {
    return e.key === ' ' || e.key === 'Spacebar';
  }
  function ignored(e) {
    return e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || e.isComposing || e.keyCode === 229;
  }
  function spaceIsOurs() {
    var active = document.activeElement;
    return !isTextField(active) && !(active && active.tagName === 'VIDEO');
  }

  document.addEventListener('keydown', function (e) {
    if (ignored(e)) return;
    var active = document.activeElement;
    var inField = isTextField(active);
    if (e.key === 'Escape') {
      if (fullScreen() || (inField && fieldHasText(active))) return;
      e.preventDefault();
      closeWindow();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      var list = items();
      if (!list.length || (e.key === 'ArrowUp' && inField)) return;
      e.preventDefault();
      var from = list.indexOf(active);
      if (from < 0) {
        for (var i = 0; i < list.length; i++) if (list[i].classList.contains('is-current')) { from = i; break; }
      }
      var to = from < 0 ? 0 : e.key === 'ArrowDown' ? Math.min(from + 1, list.length - 1) : Math.max(from - 1, 0);
      list[to].focus();
      if (typeof list[to].scrollIntoView === 'function') list[to].scrollIntoView({ block: 'nearest', inline: 'nearest' });
    } else if (e.key === 'Enter') {
      if (inField) {
        e.preventDefault();
        var first = items()[0];
        if (first) {
          first.click();
          first.focus();
        }
        return;
      }
      var onItem = items().indexOf(active) >= 0;
      // The page starts another video itself; other controls keep their Enter.
      if (onItem && !active.classList.contains('is-current')) return;
      if (!onItem && active && (active.tagName === 'BUTTON' || active.tagName === 'A')) return;
      e.preventDefault();
      var video = player();
      if (video) play(video);
    } else if (isSpace(e)) {
      if (!spaceIsOurs()) return;
      e.preventDefault();
      var v = player();
      if (!v) return;
      if (v.paused) play(v);
      else v.pause();
    }
  });
  // A focused button would act on the release of Space.
  document.addEventListener('keyup', function (e) {
    if (ignored(e) || !isSpace(e) || !spaceIsOurs()) return;
    e.preventDefault();
  });
})();
