// The cost of one MCP call, measured against floors of the call's own shape
// in one run on one Xvfb screen, alternated (each run starting one further
// in the list), medians. The floors are bare WebKitGTK pages
// (build/bench/bare_webkit_roundtrip) whose calls cross to a script world
// of their own, as the program's page calls do:
//   - one post through the world (--world): a line on stdin starts a script
//     in the page, the page's call crosses to the world as an event, the
//     world posts it to the native side and hands the answer back, the
//     script's completion comes, the line goes back on stdout;
//   - read + result + done through the world (--world --read FILE): the page
//     asks for a small file (read natively, answered as Base64 and handed to
//     the page as bytes), works out its checksum and posts the result;
//   - for the record, the plain round trip of a page that posts directly.
// Measured against them:
//   - pdf_info over zanfo-pdf --mcp with a no-op operation in the fixture
//     page, which answers at once (target <= 1.5x one post);
//   - pdf_info warm with the fixture's operation, which reads its input
//     (target <= 1.3x read + result + done);
//   - the session process's CPU time per warm call (target <= 100 us), and
//     for the record the whole tree's beside the floor's;
//   - calls per second at 1, 4 and 16 calls in flight, beside the floor's.
//   node bench/mcp_call_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFixtureServer, freshEnvironment, FIXTURE_EDITOR_DIR, HANG } from '../tests/e2e/lib/harness.mjs';
import { startXvfb, median, inTurn } from './lib/display.mjs';
import { cpuReading, cpuBetween } from './lib/cpu.mjs';
import { linedProcess, readyZanfo, stopZanfo } from './lib/rpc.mjs';
import { BUILD as build, requireBuilt, ratioRow, limitRow } from './lib/report.mjs';

const ZANFO = path.join(build, 'zanfo-pdf');
const BARE = path.join(build, 'bench/bare_webkit_roundtrip');
const RUNS = Number(process.argv[2] || 5);
const WARM = 10;
const CALLS = 60;
const DEPTHS = [1, 4, 16];
const THROUGHPUT_CALLS = 160;
const TARGETS = { noop: 1.5, warm: 1.3, sessionCpuUs: 100 };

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

// The sequential calls' median time, their CPU per call in µs (the session
// process alone and the whole tree), and the rates.
async function measure(pid, call) {
  let id = 1000;
  for (let i = 0; i < WARM; i++) await call(id++);
  const self0 = cpuReading(pid);
  const tree0 = cpuReading(pid, { tree: true });
  const ms = await sequential(call, id);
  const self1 = cpuReading(pid);
  const tree1 = cpuReading(pid, { tree: true });
  id += CALLS;
  const rates = {};
  for (const depth of DEPTHS) {
    rates[depth] = await throughput(call, id, depth);
    id += THROUGHPUT_CALLS;
  }
  return { ms, rates, selfUs: cpuBetween(self0, self1) / CALLS / 1000, treeUs: cpuBetween(tree0, tree1) / CALLS / 1000 };
}

// The bare page with `args`, a small file of the same size as the
// program's input for --read.
async function bareOnce(screen, args) {
  const fresh = freshEnvironment(screen);
  const file = path.join(fresh.dirs.base, 'doc.pdf');
  fs.writeFileSync(file, '%PDF-1.4\n1 0 obj << /Type /Page >> endobj\n%%EOF\n');
  const argv = args.map((a) => (a === 'FILE' ? file : a));
  const p = linedProcess(BARE, argv, fresh.env, (line) => ({ id: line === 'ready' ? 'ready' : Number(line) }));
  try {
    await p.at('ready', HANG);
    return await measure(p.child.pid, async (id) => {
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
    return await measure(p.child.pid, async (id) => {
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
  const runs = { plain: [], post: [], read: [], noop: [], real: [] };
  for (let i = 0; i < RUNS; i++) {
    await inTurn(i, [
      async () => runs.post.push(await bareOnce(x.env, ['--world'])),
      async () => runs.noop.push(await zanfoOnce(server, x.env, 'noop')),
      async () => runs.read.push(await bareOnce(x.env, ['--world', '--read', 'FILE'])),
      async () => runs.real.push(await zanfoOnce(server, x.env, 'real')),
      async () => runs.plain.push(await bareOnce(x.env, []))
    ]);
  }
  const of = (k, key) => median(runs[k].map((r) => r[key]));
  const rate = (k, d) => median(runs[k].map((r) => r.rates[d]));
  console.log(`mcp_call_bench: medians of ${RUNS} alternated runs of ${CALLS} sequential calls, ${os.cpus().length} CPUs`);
  ratioRow('pdf_info with a no-op page operation', of('noop', 'ms'), of('post', 'ms'), {
    names: ['zanfo-pdf', 'bare page, one post through a world'],
    digits: 2,
    target: TARGETS.noop
  });
  ratioRow('pdf_info warm (the fixture reads its input)', of('real', 'ms'), of('read', 'ms'), {
    names: ['zanfo-pdf', 'bare page, read + result + done through a world'],
    digits: 2,
    target: TARGETS.warm
  });
  limitRow('session process CPU per warm pdf_info', of('real', 'selfUs'), TARGETS.sessionCpuUs, {
    unit: 'us',
    digits: 1,
    detail: `(no-op: ${of('noop', 'selfUs').toFixed(1)} us)`
  });
  ratioRow('CPU per warm pdf_info, whole process tree', of('real', 'treeUs'), of('read', 'treeUs'), {
    unit: 'us',
    names: ['zanfo-pdf', 'bare page, read + result + done'],
    digits: 0
  });
  ratioRow('CPU per no-op pdf_info, whole process tree', of('noop', 'treeUs'), of('post', 'treeUs'), {
    unit: 'us',
    names: ['zanfo-pdf', 'bare page, one post'],
    digits: 0
  });
  ratioRow('one post through a world, beside a direct post', of('post', 'ms'), of('plain', 'ms'), {
    names: ['through a world', 'direct'],
    digits: 2
  });
  for (const d of DEPTHS)
    ratioRow(`pdf_info calls per second, ${d} in flight`, rate('real', d), rate('read', d), {
      unit: '/s',
      names: ['zanfo-pdf', 'bare read + result + done'],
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
