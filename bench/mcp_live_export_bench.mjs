// The live channel's export: pdf_duplicate_current of a document of SIZE
// open in a desktop window (the fixture editor's live page under Xvfb, shown
// with pdf_show first), from the request to the answer, beside the bare
// WebKitGTK program bench/bare_webkit_scheme.cpp whose page reads SIZE from a
// custom scheme and posts it back (reading and writing SIZE through a body
// scheme). Medians of alternated runs (a reference run and a duplicate, in turn) at
// 1, 8 and 32 MB; target at 32 MB: time <= 1.5x.
//   node bench/mcp_live_export_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { freshEnvironment, startFixtureServer, startXvfb, FIXTURE_EDITOR_DIR } from '../tests/e2e/lib/harness.mjs';
import { TestClient, taggedProcesses, signalAll, APP_ID } from '../tests/e2e/lib/mcp_pipe.mjs';
import { median } from './lib/display.mjs';
import { pdfOf, bareSchemeOnce } from './lib/bodies.mjs';
import { ROOT as root, BUILD as build, requireBuilt, ratioRow } from './lib/report.mjs';

const { StdioClientTransport } = await import(
  pathToFileURL(path.join(root, 'tests/node_modules/@modelcontextprotocol/sdk/dist/esm/client/stdio.js')).href
);
const ZANFO = process.env.ZANFO_BINARY || path.join(build, 'zanfo-pdf');
const BARE = path.join(build, 'bench/bare_webkit_scheme');
const RUNS = Number(process.argv[2] || 3);
const MB = 1000 * 1000;
const SIZES = [1, 8, 32].map((n) => n * MB);

requireBuilt('mcp_live_export_bench', [ZANFO, BARE]);

// One desktop program holding the document; `between` runs before each of
// the `runs` timed duplicates.
async function zanfoRuns(size, runs, between) {
  const server = await startFixtureServer();
  server.setPageScript(fs.readFileSync(path.join(FIXTURE_EDITOR_DIR, 'live_fixture.js'), 'utf8'));
  const tag = `live-bench-${process.pid}-${Date.now()}`;
  const fresh = freshEnvironment({ ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin, ZANFO_E2E_TAG: tag });
  const files = path.join(fresh.dirs.base, 'files');
  fs.mkdirSync(files, { recursive: true });
  const doc = path.join(files, 'big.pdf');
  fs.writeFileSync(doc, pdfOf(size, 'live'));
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
      // The reference before the duplicate, then after it, in turn.
      if (i >= 0 && i % 2 === 0) await between();
      const t0 = performance.now();
      const r = await client.callTool({ name: 'pdf_duplicate_current', arguments: { name: `copy ${i + 1}` } }, undefined, {
        timeout: 600000
      });
      const ms = performance.now() - t0;
      if (r.isError) throw new Error(`pdf_duplicate_current failed: ${JSON.stringify(r).slice(0, 300)}`);
      if (fs.statSync(r.structuredContent.path).size !== size) throw new Error('pdf_duplicate_current wrote the wrong size');
      fs.rmSync(r.structuredContent.path);
      if (i >= 0) times.push(ms);
      if (i >= 0 && i % 2 === 1) await between();
    }
  } finally {
    await client.close().catch(() => {});
    signalAll(taggedProcesses(tag));
    await x.stop();
    await server.close();
    fresh.cleanup();
  }
  return times;
}

const names = ['zanfo-pdf', 'body scheme'];
console.log(`mcp_live_export_bench: pdf_duplicate_current of a document open in a window, medians of ${RUNS} alternated runs`);
for (const size of SIZES) {
  const bare = [];
  const between = async () => bare.push((await bareSchemeOnce(BARE, size, 1, { who: 'mcp_live_export_bench' })).ms);
  const zanfo = await zanfoRuns(size, RUNS, between);
  ratioRow(`${size / MB} MB: call time`, median(zanfo), median(bare), { names, digits: 0, target: size === 32 * MB ? 1.5 : undefined });
}
