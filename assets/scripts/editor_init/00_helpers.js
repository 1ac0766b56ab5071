// Helpers shared by the sections below. This whole text is one function
// expression, evaluated at every page start and again after every finished
// load: what must happen once per document sits behind a guard on window.

var invoke; // the command shim, set by the bridge section
var SVG_NS = 'http://www.w3.org/2000/svg';

function noop() {}

// A command through the shim; always a promise, even when the shim throws.
function send(cmd, args, options) {
  try {
    return Promise.resolve(arguments.length > 1 ? invoke(cmd, args, options) : invoke(cmd));
  } catch (e) {
    return Promise.reject(e);
  }
}

// A background command whose failure nobody waits for.
function quiet(cmd, args) {
  var p = arguments.length > 1 ? send(cmd, args) : send(cmd);
  p.catch(noop);
  return p;
}

function text(v) {
  return v === undefined || v === null ? '' : String(v);
}

// The text of a rejection: the layer rejects with bare strings.
function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && e.message !== undefined) return String(e.message);
  return String(e);
}

// Replaces the first marker without reading "$" patterns in the value.
function fill(template, marker, value) {
  return text(template).replace(marker, function () {
    return text(value);
  });
}

// An element with inline style and plain text; outside texts never become markup.
function el(tag, style, content) {
  var node = document.createElement(tag);
  if (style) node.style.cssText = style;
  if (content !== undefined) node.textContent = text(content);
  return node;
}

// A line icon on a 24-unit grid: shapes are [tag, attributes] pairs.
function icon(size, color, shapes) {
  var svg = document.createElementNS(SVG_NS, 'svg');
  var attrs = {
    width: size, height: size, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor',
    'stroke-width': '2', 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true'
  };
  Object.keys(attrs).forEach(function (k) { svg.setAttribute(k, String(attrs[k])); });
  svg.style.cssText = 'flex:none;color:' + color;
  shapes.forEach(function (shape) {
    var node = document.createElementNS(SVG_NS, shape[0]);
    Object.keys(shape[1]).forEach(function (k) { node.setAttribute(k, shape[1][k]); });
    svg.appendChild(node);
  });
  return svg;
}

var ICONS = {
  folder: [['path', { d: 'M20 20a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-7.9a2 2 0 0 1-1.69-.9L9.6 3.9A2 2 0 0 0 7.93 3H4a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2Z' }]],
  download: [
    ['path', { d: 'M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4' }],
    ['polyline', { points: '7 10 12 15 17 10' }],
    ['line', { x1: '12', x2: '12', y1: '15', y2: '3' }]
  ],
  play: [['circle', { cx: '12', cy: '12', r: '10' }], ['polygon', { points: '10 8 16 12 10 16 10 8' }]],
  refresh: [
    ['path', { d: 'M3 12a9 9 0 0 1 9-9 9.75 9.75 0 0 1 6.74 2.74L21 8' }],
    ['path', { d: 'M21 3v5h-5' }],
    ['path', { d: 'M21 12a9 9 0 0 1-9 9 9.75 9.75 0 0 1-6.74-2.74L3 16' }],
    ['path', { d: 'M8 16H3v5' }]
  ]
};

// The "×" button of the notices, its label as tooltip and accessible name.
function closeButton(label, onClick) {
  var b = el('button', 'border:none;background:transparent;font-size:16px;line-height:1;color:#6c757d;padding:0 2px;cursor:pointer', '\u00d7');
  b.type = 'button';
  b.title = text(label);
  b.setAttribute('aria-label', text(label));
  b.addEventListener('click', onClick);
  return b;
}

// A page command event, as the native side sends it.
function dispatchCommand(id) {
  window.dispatchEvent(new CustomEvent('zanfo-desktop-command', { detail: id }));
}

function visibleText(node) {
  var t = typeof node.innerText === 'string' ? node.innerText : node.textContent;
  return text(t);
}
