// No text a Linux user sees names what a Linux desktop does not have (the
// Finder, the Mac, its menu bar, the Applications folder, the Dock): the
// local pages as the router serves them in the five languages, the page
// scripts as built, and the text literals of the sources.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { servePage } from './lib/app_page.mjs';

const SOURCE_DIR = process.env.ZANFO_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
const BUILD_DIR = path.dirname(process.env.ZANFO_APP_PAGE || path.join(SOURCE_DIR, 'build/tests/x'));

const MAC_WORDS = new RegExp(
  [
    'Finder',
    'Mac',
    'macOS',
    'Macintosh',
    'Applications',
    'Applicazioni',
    'Aplicaciones',
    'Programme',
    'Dock',
    // Staying in the menu bar, as a program does on the Mac (each window
    // here has a menu bar of its own).
    'in the menu bar',
    'nella barra dei menu',
    'dans la barre des menus',
    'in der Menüleiste',
    'en la barra de menús',
  ]
    .map((w) => `\\b${w}\\b`)
    .join('|'),
);

// Texts the editor's server reads, not the user: the user agent of the
// program's webviews is fixed by the editor's protocol.
const NOT_SEEN = [path.join('src', 'lib', 'user_agent.cpp')];

// The string literals of a C++ or JavaScript text, comments left out.
function literals(source) {
  const out = [];
  const re = /\/\/[^\n]*|\/\*[\s\S]*?\*\/|R"\(([\s\S]*?)\)"|"((?:[^"\\\n]|\\.)*)"|'((?:[^'\\\n]|\\.)*)'|`((?:[^`\\]|\\.)*)`/g;
  for (const m of source.matchAll(re)) {
    const text = m[1] ?? m[2] ?? m[3] ?? m[4];
    if (text !== undefined) out.push(text);
  }
  return out;
}

function sourceFiles(dir, exts) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sourceFiles(p, exts));
    else if (exts.some((e) => entry.name.endsWith(e))) out.push(p);
  }
  return out;
}

test('the local pages in every language say nothing of the Finder, the Mac or its folders', () => {
  const pages = ['avvio', 'non-raggiungibile', 'preferenze', 'informazioni', 'assistenza?tipo=tecnica', 'ricevuto', 'console-mcp'];
  for (const lang of ['it', 'en', 'fr', 'de', 'es']) {
    for (const page of pages) {
      const { body } = servePage(`zanfo://localhost/${page}`, { lang });
      const found = body.match(MAC_WORDS);
      assert.equal(found, null, `${lang} ${page}: "${found && body.slice(Math.max(0, found.index - 60), found.index + 60)}"`);
    }
  }
});

test('the page scripts as built and the text literals of the sources hold no such word', () => {
  const files = [
    ...sourceFiles(path.join(BUILD_DIR, '..', 'generated', 'assets', 'scripts'), ['.js']),
    ...sourceFiles(path.join(SOURCE_DIR, 'assets'), ['.js', '.html']),
    ...sourceFiles(path.join(SOURCE_DIR, 'src'), ['.cpp', '.inc', '.h']),
  ];
  assert.ok(files.some((f) => f.endsWith('editor_init.js')), 'the built editor script is there');
  const found = [];
  for (const file of files) {
    if (NOT_SEEN.some((n) => file.endsWith(n))) continue;
    for (const text of literals(fs.readFileSync(file, 'utf8'))) if (MAC_WORDS.test(text)) found.push(`${file}: ${text}`);
  }
  assert.deepEqual(found, []);
});

test('the changed texts say what the program does on Linux', () => {
  const prefs = servePage('zanfo://localhost/preferenze', { lang: 'en' }).body;
  assert.match(prefs, /Zanfo stays in the tray and starts when you log in, so the notice always arrives\./);
  const it = servePage('zanfo://localhost/preferenze', { lang: 'it' }).body;
  assert.match(it, /Zanfo resta nell'area di notifica e parte all'accesso, così l'avviso arriva sempre\./);
});
