// The live channel's export: pdf_duplicate_current of a document of SIZE
// open in a desktop window (the fixture editor's live page under Xvfb, shown
// with pdf_show first), from the request to the answer, beside the bare
// WebKitGTK program bench/bare_webkit_scheme.cpp whose page reads SIZE from a
// custom scheme and posts it back (reading and writing SIZE through a body
// scheme). Medians of alternated runs at 1, 8 and 32 MB; target at 32 MB:
// time <= 1.5x.
//   node bench/mcp_live_export_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { freshEnvironment, startFixtureServer, startXvfb, waitFor, FIXTURE_EDITOR_DIR } from '../tests/e2e/lib/harness.mjs';
import { TestClient, tinyPdf, taggedProcesses, APP_ID } from '../tests/e2e/lib/mcp_pipe.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { StdioClientTransport } = await import(
  pathToFileURL(path.join(root, 'tests/node_modules/@modelcontextprotocol/sdk/dist/esm/client/stdio.js')).href
);
const build = path.resolve(root, process.env.ZANFO_BUILD_DIR || 'build');
const ZANFO = process.env.ZANFO_BINARY || path.join(build, 'zanfo-pdf');
const BARE = path.join(build, 'bench/bare_webkit_scheme');
const RUNS = Number(process.argv[2] || 3);
const MB = 1000 * 1000;
const SIZES = [1, 8, 32].map((n) => n * MB);

for (const f of [ZANFO, BARE]) {
  if (!fs.existsSync(f)) {
    console.error(`mcp_live_export_bench: ${f} is missing (cmake --build ${path.relative(root, build)} --target benches)`);
    process.exit(1);
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function pdfOf(size) {
  const bytes = Buffer.alloc(size, 0x20);
  tinyPdf(2, 'live').copy(bytes);
  return bytes;
}

// One desktop program holding the document, `runs` duplicates timed.
async function zanfoRuns(size, runs) {
  const server = await startFixtureServer();
  server.setPageScript(fs.readFileSync(path.join(FIXTURE_EDITOR_DIR, 'live_fixture.js'), 'utf8'));
  const tag = `live-bench-${process.pid}-${Date.now()}`;
  const fresh = freshEnvironment({ ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin, ZANFO_E2E_TAG: tag });
  const files = path.join(fresh.dirs.base, 'files');
  fs.mkdirSync(files, { recursive: true });
  const doc = path.join(files, 'big.pdf');
  fs.writeFileSync(doc, pdfOf(size));
  const settings = path.join(fresh.dirs.data, APP_ID, 'mcp', 'settings.json');
  fs.mkdirSync(path.dirname(settings), { recursive: true });
  fs.writeFileSync(settings, JSON.stringify({ enabled: true, folders: [files] }, null, 2));
  const x = await startXvfb({ dir: fresh.dirs.base, who: 'mcp_live_export_bench' });
  const transport = new StdioClientTransport({ command: ZANFO, args: ['--mcp'], env: { ...fresh.env, ...x.env }, stderr: 'ignore' });
  const client = new TestClient({ name: 'live-bench', version: '1.0.0' }, { capabilities: {} });
  const times = [];
  try {
    await client.connect(transport);
    const shown = await client.callTool({ name: 'pdf_show', arguments: { path: doc } }, undefined, { timeout: 300000 });
    if (shown.isError) throw new Error(`pdf_show failed: ${JSON.stringify(shown).slice(0, 300)}`);
    await server.waitForReport((r) => r.kind === 'live-ready', { timeout: 120000 });
    // A first small export warms the channel up.
    for (let i = -1; i < runs; i++) {
      const t0 = performance.now();
      const r = await client.callTool({ name: 'pdf_duplicate_current', arguments: { name: `copy ${i + 1}` } }, undefined, {
        timeout: 600000
      });
      const ms = performance.now() - t0;
      if (r.isError) throw new Error(`pdf_duplicate_current failed: ${JSON.stringify(r).slice(0, 300)}`);
      if (fs.statSync(r.structuredContent.path).size !== size) throw new Error('pdf_duplicate_current wrote the wrong size');
      fs.rmSync(r.structuredContent.path);
      if (i >= 0) times.push(ms);
    }
  } finally {
    await client.close().catch(() => {});
    for (const pid of taggedProcesses(tag)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    await x.stop();
    await server.close();
    fresh.cleanup();
  }
  return times;
}

async function bareOnce(size) {
  const fresh = freshEnvironment();
  const x = await startXvfb({ dir: fresh.dirs.base, who: 'mcp_live_export_bench' });
  const child = spawn(BARE, [String(size), '1'], { env: { ...fresh.env, ...x.env }, stdio: ['pipe', 'pipe', 'ignore'], detached: true });
  const lines = [];
  let rest = '';
  child.stdout.on('data', (d) => {
    rest += d;
    const parts = rest.split('\n');
    rest = parts.pop();
    lines.push(...parts);
  });
  try {
    await waitFor(() => lines.includes('ready'), { timeout: 30000, what: 'the reference page' });
    const t0 = performance.now();
    child.stdin.write('go\n');
    await waitFor(() => lines.some((l) => l.startsWith('{')), { timeout: 600000, interval: 2 });
    const ms = performance.now() - t0;
    if (JSON.parse(lines.find((l) => l.startsWith('{'))).stored !== size) throw new Error('the reference stored the wrong size');
    return ms;
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {}
    await x.stop();
    fs.rmSync(fresh.dirs.base, { recursive: true, force: true });
  }
}

console.log(`pdf_duplicate_current of a document open in a window, ${RUNS} runs each (medians)`);
console.log('  size    zanfo ms   body-scheme ms   ratio');
for (const size of SIZES) {
  const bare = [];
  for (let i = 0; i < RUNS; i++) bare.push(await bareOnce(size));
  const zanfo = await zanfoRuns(size, RUNS);
  const zm = median(zanfo);
  const bm = median(bare);
  console.log(`  ${String(size / MB).padStart(3)} MB ${zm.toFixed(0).padStart(9)} ${bm.toFixed(0).padStart(16)} ${(zm / bm).toFixed(2).padStart(7)}`);
}
console.log('  target at 32 MB: ratio <= 1.5');
