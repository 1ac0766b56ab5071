// The cost of one MCP call, measured against its floor in one run on one
// Xvfb screen, alternated, medians:
//   - the floor: a bare WebKitGTK page's round trip (build/bench/bare_webkit_roundtrip:
//     a line on stdin starts a script in the page, which answers through a
//     script message with a reply; the line comes back on stdout);
//   - pdf_info over zanfo-pdf --mcp with a no-op operation in the fixture page:
//     the call less the floor is the server's own work (target <= 0.3 ms);
//   - pdf_info warm with the fixture's operation, which reads its input
//     (target <= 1.5x the floor);
//   - calls per second at 1, 4 and 16 calls in flight, beside the floor's
//     round trips per second at the same depth.
//   node bench/mcp_call_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFixtureServer, freshEnvironment, FIXTURE_EDITOR_DIR, HANG } from '../tests/e2e/lib/harness.mjs';
import { startXvfb, median } from './lib/display.mjs';
import { linedProcess, readyZanfo, stopZanfo } from './lib/rpc.mjs';
import { BUILD as build, requireBuilt, ratioRow, limitRow } from './lib/report.mjs';

const ZANFO = path.join(build, 'zanfo-pdf');
const BARE = path.join(build, 'bench/bare_webkit_roundtrip');
const RUNS = Number(process.argv[2] || 5);
const WARM = 10;
const CALLS = 60;
const DEPTHS = [1, 4, 16];
const THROUGHPUT_CALLS = 160;

requireBuilt('mcp_call_bench', [ZANFO, BARE]);

// The fixture page without its per-operation report to the test server; the
// no-op page answers pdf_info at once, reading nothing.
const fixture = fs.readFileSync(path.join(FIXTURE_EDITOR_DIR, 'mcp_fixture.js'), 'utf8');
const QUIET = 'window.zanfoFixture.report = function () { return Promise.resolve(); };\n';
const NOOP =
  "window.__ZANFO_MCP__.info = function () { return Promise.resolve({ pageCount: 1, encrypted: false, size: 9, fnv1a: '00000000'," +
  " pages: [{ page: 1, kind: 'text', ocrText: false }] }); };\n";
const PAGES = { real: QUIET + fixture, noop: QUIET + fixture + NOOP };

// Sequential calls: the median time of one, in ms. `call(i)` resolves when
// call i is answered.
async function sequential(call, first) {
  const times = [];
  for (let i = 0; i < CALLS; i++) {
    const t = performance.now();
    await call(first + i);
    times.push(performance.now() - t);
  }
  return median(times);
}

// THROUGHPUT_CALLS calls kept `depth` in flight: calls per second.
async function throughput(call, first, depth) {
  let next = first;
  const end = first + THROUGHPUT_CALLS;
  const t = performance.now();
  const lane = async () => {
    while (next < end) await call(next++);
  };
  await Promise.all(Array.from({ length: depth }, lane));
  return THROUGHPUT_CALLS / ((performance.now() - t) / 1000);
}

async function measure(call) {
  let id = 1000;
  for (let i = 0; i < WARM; i++) await call(id++);
  const ms = await sequential(call, id);
  id += CALLS;
  const rates = {};
  for (const depth of DEPTHS) {
    rates[depth] = await throughput(call, id, depth);
    id += THROUGHPUT_CALLS;
  }
  return { ms, rates };
}

async function bareOnce(screen) {
  const fresh = freshEnvironment(screen);
  const p = linedProcess(BARE, [], fresh.env, (line) => ({ id: line === 'ready' ? 'ready' : Number(line) }));
  try {
    await p.at('ready', HANG);
    return await measure(async (id) => {
      p.write(String(id));
      await p.at(id);
    });
  } finally {
    await p.stop();
    try {
      fresh.cleanup();
    } catch {}
  }
}

async function zanfoOnce(server, screen, page) {
  server.setPageScript(PAGES[page]);
  const p = await readyZanfo(ZANFO, screen, server.origin);
  try {
    return await measure(async (id) => {
      p.send(p.info(id));
      const { msg } = await p.at(id, 120000);
      if (msg.error || msg.result?.isError) throw new Error(`mcp_call_bench: pdf_info failed: ${JSON.stringify(msg).slice(0, 300)}`);
    });
  } finally {
    await stopZanfo(p);
  }
}

const server = await startFixtureServer();
const x = await startXvfb('mcp_call_bench', '1280x800x24');
let status = 0;
try {
  const runs = { bare: [], noop: [], real: [] };
  for (let i = 0; i < RUNS; i++) {
    runs.bare.push(await bareOnce(x.env));
    runs.noop.push(await zanfoOnce(server, x.env, 'noop'));
    runs.real.push(await zanfoOnce(server, x.env, 'real'));
  }
  const ms = (k) => median(runs[k].map((r) => r.ms));
  const rate = (k, d) => median(runs[k].map((r) => r.rates[d]));
  const floor = ms('bare');
  console.log(`mcp_call_bench: medians of ${RUNS} alternated runs of ${CALLS} sequential calls, ${os.cpus().length} CPUs`);
  ratioRow('pdf_info with a no-op page operation', ms('noop'), floor, { names: ['zanfo-pdf', 'bare WebKitGTK round trip'], digits: 2 });
  limitRow("  the server's own work (no-op call minus the round trip)", ms('noop') - floor, 0.3);
  ratioRow('pdf_info warm (the fixture reads its input)', ms('real'), floor, {
    names: ['zanfo-pdf', 'bare WebKitGTK round trip'],
    digits: 2,
    target: 1.5
  });
  for (const d of DEPTHS)
    ratioRow(`pdf_info calls per second, ${d} in flight`, rate('real', d), rate('bare', d), {
      unit: '/s',
      names: ['zanfo-pdf', 'bare round trips'],
      digits: 0
    });
} catch (e) {
  console.error(e.message);
  status = 1;
} finally {
  await x.stop();
  await server.close();
}
process.exit(status);
