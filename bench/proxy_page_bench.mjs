// An editor page of 200 small assets of 4 KiB each (stylesheets, scripts,
// images) and three scripts of 1 MiB loaded by the real program under Xvfb,
// through the editor proxy and, in the same run, with ZANFO_NO_CACHE=1
// (WebKit's own networking), from a loopback fixture server; beside them a
// bare WebKitGTK window (build/bench/bare_webkit) on the same page, which
// shows the program's own cost over WebKit. Each way starts twice on fresh
// folders (HOME, XDG): the first start through the proxy also makes the
// editor's offline copy, which downloads every asset of the page a second
// time; the later start finds the copy made and is the program's usual
// start. The page reports, once every asset is in, the time since its
// navigation began. The copy counts as made once the page's entry is in its
// folder (no log switch on: the measured program is the usual one). Medians
// of runs in which the ways take turns (see run()); targets, proxy / own
// networking: later start <= 1.05, first start <= 1.1.
//   node bench/proxy_page_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFixtureServer, freshEnvironment, waitFor, FIXTURE_EDITOR_DIR, HANG } from '../tests/e2e/lib/harness.mjs';
import { startXvfb, median, endProgram, removeFolders } from './lib/display.mjs';
import { ROOT as root, BUILD as build, requireBuilt, ratioRow } from './lib/report.mjs';

const ZANFO = path.join(build, 'zanfo-pdf');
const BARE = path.join(build, 'bench/bare_webkit');
const RUNS = Number(process.argv[2] || 10);
const STYLES = 50;
const SCRIPTS = 50;
const IMAGES = 100;
const LARGE = 3;
const ASSETS = STYLES + SCRIPTS + IMAGES + LARGE;
const SMALL_BYTES = 4096;
const TARGETS = { later: 1.05, first: 1.1 };

requireBuilt('proxy_page_bench', [ZANFO, BARE]);

// The page folder: the fixture editor's helpers, an editor page naming every
// asset in its markup, and the assets (4 KiB each, 800 KiB in all, and the
// three large scripts).
function writePage(dir) {
  fs.copyFileSync(path.join(FIXTURE_EDITOR_DIR, 'fixture.js'), path.join(dir, 'fixture.js'));
  fs.mkdirSync(path.join(dir, 'assets'));
  const pad = (n) => '/* ' + 'x'.repeat(n) + ' */\n';
  // `text` and a comment that brings it to `size` bytes.
  const sized = (text, size, open = '/* ', close = ' */\n') => text + open + 'x'.repeat(size - text.length - open.length - close.length) + close;
  const head = [];
  const body = [];
  for (let i = 0; i < STYLES; i++) {
    fs.writeFileSync(path.join(dir, `assets/s${i}.css`), sized(`.asset-${i} { margin: ${i % 7}px; }\n`, SMALL_BYTES));
    head.push(`<link rel="stylesheet" href="/assets/s${i}.css">`);
  }
  for (let i = 0; i < IMAGES; i++) {
    const rect = `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24"><rect width="24" height="24" fill="#${(i * 2654435).toString(16).slice(-6).padStart(6, '0')}"/>`;
    const svg = sized(rect, SMALL_BYTES, '<!-- ', ' --></svg>\n');
    fs.writeFileSync(path.join(dir, `assets/i${i}.svg`), svg);
    body.push(`<img src="/assets/i${i}.svg" width="24" height="24" alt="">`);
  }
  for (let i = 0; i < SCRIPTS; i++) {
    fs.writeFileSync(path.join(dir, `assets/j${i}.js`), sized(`(window.__assetScripts = window.__assetScripts || []).push(${i});\n`, SMALL_BYTES));
    body.push(`<script src="/assets/j${i}.js"></script>`);
  }
  for (let i = 0; i < LARGE; i++) {
    fs.writeFileSync(path.join(dir, `assets/large${i}.js`), `(window.__assetScripts = window.__assetScripts || []).push('large${i}');\n` + pad(1 << 20));
    body.push(`<script src="/assets/large${i}.js"></script>`);
  }
  fs.writeFileSync(
    path.join(dir, 'index.html'),
    `<!doctype html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>Fixture editor</title>\n${head.join('\n')}\n</head>\n<body>\n` +
      `<div id="zanfo-fixture-status">loading</div>\n<ol id="zanfo-fixture-log"></ol>\n${body.join('\n')}\n` +
      `<script src="/fixture.js"></script>\n<script src="/__page.js"></script>\n</body>\n</html>\n`
  );
}

// Counted at the load event: what actually arrived, so a page that lost
// assets is not taken for a fast one.
const PAGE_SCRIPT = `
window.addEventListener('load', function () {
  var styles = 0;
  for (var i = 0; i < document.styleSheets.length; i++) {
    try { if (/\\/assets\\/s\\d+\\.css$/.test(document.styleSheets[i].href || '') && document.styleSheets[i].cssRules.length) styles++; } catch (e) {}
  }
  var images = 0;
  for (var j = 0; j < document.images.length; j++) if (document.images[j].complete && document.images[j].naturalWidth > 0) images++;
  var scripts = (window.__assetScripts || []).length;
  window.zanfoFixture.report('assets-loaded', { ms: performance.now(), count: styles + images + scripts, styles: styles, images: images, scripts: scripts });
});
`;

// The page's entry of the offline copy: "{FNV-1a 64 of the key}.json" in the
// copy's folder under the cache folder of the application.
function pageEntryMade(fresh, server) {
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(server.origin + '/editor')) h = ((h ^ BigInt(b)) * 0x100000001b3n) & 0xffffffffffffffffn;
  const name = h.toString(16).padStart(16, '0') + '.json';
  let apps = [];
  try {
    apps = fs.readdirSync(fresh.dirs.cache);
  } catch {}
  return apps.some((app) => fs.existsSync(path.join(fresh.dirs.cache, app, 'editor-offline', name)));
}

// One start on the folders of `fresh`: spawn, wait for the page's report and,
// with `copy`, for the offline copy to be made. Returns the page's own time
// (navigation start to the load event) and the time since the spawn.
async function measure(server, fresh, cmd, args, { copy = false, timeout = HANG } = {}) {
  const seen = server.reports.length;
  const t0 = performance.now();
  const child = spawn(cmd, args, { env: fresh.env, stdio: ['pipe', 'ignore', 'ignore'] });
  try {
    const r = await waitFor(
      () => server.reports.slice(seen).find((x) => x.kind === 'assets-loaded' && x.href.startsWith(server.origin + '/editor')),
      { timeout, interval: 5, what: 'the page of assets to load' }
    );
    if (r.data.count !== ASSETS) throw new Error(`proxy_page_bench: ${r.data.count} of ${ASSETS} assets arrived (${JSON.stringify(r.data)})`);
    const times = { page: r.data.ms, spawn: performance.now() - t0 };
    if (copy) await waitFor(() => pageEntryMade(fresh, server), { timeout, interval: 20, what: 'the offline copy to be made' });
    return times;
  } finally {
    await endProgram(child, null, 'proxy_page_bench');
  }
}

// One run: each way has fresh folders and starts twice on them, a first
// start and then a later one; through the proxy the first start also makes
// the offline copy (which fetches every asset of the page once more), the
// later one finds it made. The starts go A, B, C first, then C, B, A later,
// so that a load that grows or ebbs over the run weighs on the ways alike.
async function run(server, screen, ways) {
  const folders = ways.map((w) => freshEnvironment({ ...screen, ...w.env }));
  try {
    const out = ways.map(() => ({}));
    for (let k = 0; k < ways.length; k++)
      out[k].first = await measure(server, folders[k], ways[k].cmd, ways[k].args, { copy: ways[k].copy });
    for (let k = ways.length - 1; k >= 0; k--) out[k].later = await measure(server, folders[k], ways[k].cmd, ways[k].args);
    return out;
  } finally {
    for (const f of folders) removeFolders(f, 'proxy_page_bench');
  }
}

const pageDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-page-bench-'));
writePage(pageDir);
const server = await startFixtureServer({ root: pageDir });
server.setPageScript(PAGE_SCRIPT);
const x = await startXvfb('proxy_page_bench');
let status = 0;
try {
  const editorEnv = { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin };
  const plainEnv = { ...editorEnv, ZANFO_NO_CACHE: '1' };
  // The desktop window: only its editor context goes through the proxy.
  const proxied = [];
  const plain = [];
  const bare = [];
  const ways = [
    { cmd: ZANFO, args: [], env: plainEnv, copy: false, into: plain },
    { cmd: ZANFO, args: [], env: editorEnv, copy: true, into: proxied },
    { cmd: BARE, args: [server.url('/editor?shell=zanfo-desktop&v=110')], env: {}, copy: false, into: bare }
  ];
  for (let i = 0; i < RUNS; i++) {
    const order = ways.map((_, k) => ways[(i + k) % ways.length]);
    const got = await run(server, x.env, order);
    order.forEach((w, k) => w.into.push(got[k]));
  }
  const m = (runs, start, key) => median(runs.map((r) => r[start][key]));
  const own = ['through the proxy', "WebKit's own networking (ZANFO_NO_CACHE)"];
  const windowNames = ['through the proxy', 'bare WebKitGTK window'];
  const row = (what, start, key, target) => {
    ratioRow(what, m(proxied, start, key), m(plain, start, key), { names: own, digits: 0, target });
    ratioRow(`${what}, beside a bare window`, m(proxied, start, key), m(bare, start, key), { names: windowNames, digits: 0 });
  };
  console.log(
    `proxy_page_bench: desktop mode, editor page + ${ASSETS} assets (${STYLES + SCRIPTS + IMAGES} of ${SMALL_BYTES / 1024} KiB), medians of ${RUNS} runs each way, alternated, ${os.cpus().length} CPUs`
  );
  row('later start (offline copy made): navigation to all assets loaded', 'later', 'page', TARGETS.later);
  row('later start: process start to all assets loaded', 'later', 'spawn');
  row('first start (offline copy made meanwhile): navigation to all assets loaded', 'first', 'page', TARGETS.first);
  row('first start: process start to all assets loaded', 'first', 'spawn');
} catch (e) {
  console.error(e.message);
  status = 1;
} finally {
  await x.stop();
  await server.close();
  fs.rmSync(pageDir, { recursive: true, force: true });
}
process.exit(status);
