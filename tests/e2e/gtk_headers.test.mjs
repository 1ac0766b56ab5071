// The toolkit stays inside src/platform/gtk: no other source includes a GTK,
// GDK, GLib/GIO/GObject, WebKit, JavaScriptCore or libsoup header.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { SOURCE_DIR } from './lib/harness.mjs';

const TOOLKIT =
  /^\s*#\s*include\s*(?:[<"](?:gtk|gdk|gdk-pixbuf|gio|gobject|glib|webkit|webkit2|webkitdom|jsc|JavaScriptCore|libsoup|libayatana-appindicator3?)\/|[<"](?:glib|gio|gobject)[^/>"]*\.h|[<"]libayatana-appindicator)/;

function sources(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...sources(p));
    else if (/\.(h|hpp|cpp|cc|inc)$/.test(e.name)) out.push(p);
  }
  return out;
}

test('only src/platform/gtk includes toolkit headers', () => {
  const src = path.join(SOURCE_DIR, 'src');
  const gtkDir = path.join(src, 'platform', 'gtk') + path.sep;
  const offenders = [];
  for (const file of sources(src)) {
    if (file.startsWith(gtkDir)) continue;
    fs.readFileSync(file, 'utf8').split('\n').forEach((line, i) => {
      if (TOOLKIT.test(line)) offenders.push(`${path.relative(SOURCE_DIR, file)}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(offenders, []);
});

test('the backend header that the rest of the layer sees includes no toolkit header', () => {
  const text = fs.readFileSync(path.join(SOURCE_DIR, 'src/platform/gtk/gtk_backend.h'), 'utf8');
  assert.equal(text.split('\n').some((l) => TOOLKIT.test(l)), false);
});
