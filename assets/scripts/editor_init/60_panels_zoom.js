// Side panels, zoom and compact mode: the editor keeps neither panel states
// nor the user's zoom, so they are watched here and put back with the same
// page commands the native menu sends.

var PAGES_DRAWN = '[data-pageidx]';

function zoomSlider() {
  return document.querySelector('input.status-bar-zoom-slider');
}

if (!window.__zanfoPanelsWired) {
  window.__zanfoPanelsWired = true;
  (function () {
    var PANELS = {
      left: { css: 'sidebar', command: 'view.toggleLeftPane' },
      right: { css: 'propPane', command: 'view.toggleProperties' }
    };
    var SIDES = ['left', 'right'];
    var USER_MS = 1500;
    var saved = null;
    var asking = false;
    var ownToggle = false;
    var shown = { left: null, right: null };
    var touched = { left: 0, right: 0 };
    var checkTimer = null;

    function classOf(node) {
      return text(node.getAttribute('class'));
    }
    // One underscore before the name matches both generations of class names.
    function isOpen(side) {
      var css = PANELS[side].css;
      var node = document.querySelector('[class*="_' + css + 'Expanded"], [class*="_' + css + 'Collapsed"]');
      if (!node) return null;
      return classOf(node).indexOf('_' + css + 'Expanded') >= 0;
    }
    function toggle(side) {
      ownToggle = true;
      try {
        dispatchCommand(PANELS[side].command);
      } finally {
        ownToggle = false;
      }
    }
    function optional(v) {
      return typeof v === 'boolean' ? v : null;
    }

    function askPreferences() {
      if (saved || asking) return;
      asking = true;
      // At document start the channel may not answer; the next check asks again.
      var timer = setTimeout(function () { asking = false; }, 3000);
      send('panel_preferences').then(function (answer) {
        saved = { left: optional(answer && answer.left), right: optional(answer && answer.right) };
      }, noop).then(function () {
        clearTimeout(timer);
        asking = false;
        if (saved) check();
      });
    }

    function check() {
      if (!saved) {
        askPreferences();
        return;
      }
      var save = false;
      var changed = false;
      var compact = window.__zanfoCompact === true;
      SIDES.forEach(function (side) {
        var open = isOpen(side);
        if (open === shown[side]) return;
        var wanted = compact ? false : saved[side];
        if (open !== null && shown[side] !== null && Date.now() - touched[side] < USER_MS) {
          // The user's change; in compact mode the wide window's preference stays.
          if (!compact) {
            saved[side] = open;
            save = true;
          }
        } else if (open !== null && shown[side] === null && typeof wanted === 'boolean' && open !== wanted) {
          toggle(side);
        }
        shown[side] = open;
        changed = true;
      });
      if (changed) quiet('report_panels', { left: shown.left, right: shown.right, save: save });
    }

    function schedule() {
      if (checkTimer) return;
      checkTimer = setTimeout(function () {
        checkTimer = null;
        check();
      }, 50);
    }
    function watch() {
      if (!document.documentElement) {
        setTimeout(watch, 50);
        return;
      }
      new MutationObserver(schedule).observe(document.documentElement, {
        childList: true, subtree: true, attributes: true, attributeFilter: ['class']
      });
    }

    document.addEventListener('pointerdown', function (e) {
      var t = e.target;
      if (!t || typeof t.closest !== 'function') return;
      SIDES.forEach(function (side) {
        if (t.closest('[class*="_' + PANELS[side].css + '"]')) touched[side] = Date.now();
      });
    }, true);
    window.addEventListener('zanfo-desktop-command', function (e) {
      if (ownToggle) return;
      SIDES.forEach(function (side) {
        if (e.detail === PANELS[side].command) touched[side] = Date.now();
      });
    });

    window.__zanfoPanelsFit = function (compact) {
      SIDES.forEach(function (side) {
        var open = isOpen(side);
        if (open === null) return;
        var wanted = compact ? false : saved && typeof saved[side] === 'boolean' ? saved[side] : open;
        if (open !== wanted) toggle(side);
      });
    };

    watch();
    askPreferences();
  })();
}

if (!window.__zanfoZoomWired) {
  window.__zanfoZoomWired = true;
  (function () {
    var COMMANDS = { 'view.fitPage': 'fitPage', 'view.fitWidth': 'fitWidth', 'view.zoomIn': 'zoom', 'view.zoomOut': 'zoom' };
    var own = false;
    var reportTimer = null;
    var current = null;
    var waiting = null;
    var hadDoc = false;

    function percent() {
      var slider = zoomSlider();
      if (!slider || slider.value === '') return null;
      var n = Number(slider.value);
      return isFinite(n) ? n : null;
    }

    // Sent once the editor has applied the new scale; a burst sends one.
    function report(mode) {
      clearTimeout(reportTimer);
      reportTimer = setTimeout(function () {
        reportTimer = null;
        var p = mode === 'zoom' ? percent() : null;
        if (mode === 'zoom') current = p === null ? null : { mode: 'percent', percent: p };
        else current = { mode: mode };
        if (window.__zanfoCompact === true) window.__zanfoCompactUserZoom = mode !== 'fitWidth';
        quiet('report_zoom', { mode: mode, percent: p });
      }, mode === 'zoom' ? 500 : 250);
    }

    // The icons are the same in the ribbon and the status bar, in every language.
    function intentOf(button) {
      if (button.querySelector('svg.lucide-maximize')) return 'fitPage';
      if (button.querySelector('svg.lucide-columns-2')) {
        var group = button.parentElement;
        return group && group.querySelector('svg.lucide-maximize') ? 'fitWidth' : null;
      }
      if (button.querySelector('svg.lucide-zoom-in, svg.lucide-zoom-out')) return 'zoom';
      if (button.querySelector('svg.lucide-plus, svg.lucide-minus') && button.closest('.status-bar-zoom')) return 'zoom';
      return null;
    }

    function on(type, handler, options) {
      document.addEventListener(type, function (e) {
        if (e.isTrusted) handler(e);
      }, options || true);
    }
    on('click', function (e) {
      var button = e.target && typeof e.target.closest === 'function' ? e.target.closest('button') : null;
      var mode = button ? intentOf(button) : null;
      if (mode) report(mode);
    });
    ['input', 'change'].forEach(function (type) {
      on(type, function (e) {
        var t = e.target;
        if (t && typeof t.closest === 'function' && t.closest('.status-bar-zoom-slider, .status-bar-zoom-select-native')) report('zoom');
      });
    });
    on('wheel', function (e) {
      if (e.ctrlKey) report('zoom');
    }, { capture: true, passive: true });
    on('touchmove', function (e) {
      if (e.touches && e.touches.length > 1) report('zoom');
    }, { capture: true, passive: true });
    on('keydown', function (e) {
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
      if (e.key === '+' || e.key === '=' || e.key === '-' || e.code === 'NumpadAdd' || e.code === 'NumpadSubtract') report('zoom');
    });
    // Menu items and the zoom shortcuts come back from the shell this way.
    window.addEventListener('zanfo-desktop-command', function (e) {
      if (own) return;
      var mode = Object.prototype.hasOwnProperty.call(COMMANDS, e.detail) ? COMMANDS[e.detail] : null;
      if (mode) report(mode);
    });

    function runOwn(command) {
      own = true;
      try {
        dispatchCommand(command);
      } finally {
        own = false;
      }
    }
    function setPercent(value) {
      var slider = zoomSlider();
      if (!slider) return;
      // The element type's own setter, so the page's bookkeeping sees a change.
      var setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      setter.call(slider, String(value));
      slider.dispatchEvent(new Event('input', { bubbles: true }));
      slider.dispatchEvent(new Event('change', { bubbles: true }));
    }
    function applyScale(zoom) {
      if (!zoom) return;
      if (zoom.mode === 'fitWidth') runOwn('view.fitWidth');
      else if (zoom.mode === 'percent') {
        if (percent() !== Number(zoom.percent)) setPercent(zoom.percent);
      } else if (zoom.mode === 'fitPage') {
        if (percent() !== 100) runOwn('view.fitPage');
      }
    }
    function apply(zoom) {
      if (!zoom || typeof zoom !== 'object') return;
      current = zoom;
      if (window.__zanfoCompact === true) runOwn('view.fitWidth');
      else applyScale(zoom);
    }

    window.__zanfoZoomFit = function () {
      runOwn('view.fitWidth');
    };
    window.__zanfoZoomRestore = function () {
      applyScale(current || { mode: 'fitPage' });
    };
    // The editor draws a new document at its own scale (fit page); the
    // preference goes on top once the page has settled.
    window.__zanfoZoomOnOpen = function () {
      clearInterval(waiting);
      var started = Date.now();
      var readySince = null;
      waiting = setInterval(function () {
        var now = Date.now();
        if (zoomSlider() && document.querySelector(PAGES_DRAWN)) {
          if (readySince === null) readySince = now;
          if (now - readySince >= 400) {
            clearInterval(waiting);
            waiting = null;
            send('zoom_on_open').then(apply, noop);
            return;
          }
        } else {
          readySince = null;
        }
        if (now - started >= 20000) {
          clearInterval(waiting);
          waiting = null;
        }
      }, 100);
    };
    window.__zanfoZoomHasDoc = function (hasDoc) {
      if (hasDoc === true && !hadDoc) window.__zanfoZoomOnOpen();
      hadDoc = hasDoc === true;
    };
  })();
}

if (!window.__zanfoCompactWired) {
  window.__zanfoCompactWired = true;
  window.__zanfoCompact = false;
  window.__zanfoCompactUserZoom = false;
  (function () {
    var COMPACT_PX = 960;
    var resizeTimer = null;

    function call(name, arg) {
      if (typeof window[name] === 'function') window[name](arg);
    }
    // Once the closed panels have freed their space, and only over drawn pages.
    function later(name) {
      setTimeout(function () {
        if (document.querySelector(PAGES_DRAWN)) call(name);
      }, 350);
    }
    function update() {
      var compact = window.innerWidth > 0 && window.innerWidth < COMPACT_PX;
      if (compact !== window.__zanfoCompact) {
        var userZoom = window.__zanfoCompactUserZoom;
        window.__zanfoCompact = compact;
        window.__zanfoCompactUserZoom = false;
        call('__zanfoPanelsFit', compact);
        if (compact) later('__zanfoZoomFit');
        else if (!userZoom) later('__zanfoZoomRestore');
      } else if (compact && !window.__zanfoCompactUserZoom) {
        later('__zanfoZoomFit');
      }
    }
    window.addEventListener('resize', function () {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(update, 150);
    });
    update();
  })();
}
