// Raw bodies between the MCP bridge and the hidden editor page: pdf_merge of
// two inputs of SIZE/2 each (SIZE in, SIZE out) through zanfo-pdf --mcp and
// the fixture editor under Xvfb, beside the bare WebKitGTK program
// bench/bare_webkit_scheme.cpp whose page fetches the same bytes from a
// custom scheme, read from two files, and posts them back, written and
// fsynced as a file. Time of the call (from the request to the answer; for
// the reference from its start line to the stored body), the peak growth of
// the process tree's PSS (program and WebKit processes) over its level
// before the call, sampled every 10 ms, and at 50 MiB the growth of its
// anonymous and shared memory still there 3 s after the answer (the whole
// PSS's for the record). Medians of alternated runs at 1, 50 and 80 MiB;
// targets: growth <= 1.1x at 50 and 80 MiB; at 50 MiB time <= 1.3x and kept
// <= 10 % of the call's input bytes.
//   node bench/mcp_bodies_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/)
import fs from 'node:fs';
import path from 'node:path';
import { ZANFO_BINARY } from '../tests/e2e/lib/harness.mjs';
import { withMcp, tinyPdf } from '../tests/e2e/lib/mcp_pipe.mjs';
import { median, inTurn } from './lib/display.mjs';
import { MiB, sampled, pdfOf, bareSchemeOnce } from './lib/bodies.mjs';
import { BUILD as build, requireBuilt, ratioRow, limitRow } from './lib/report.mjs';

const BARE = path.join(build, 'bench/bare_webkit_scheme');
const RUNS = Number(process.argv[2] || 3);
const SIZES = [1, 50, 80].map((n) => n * MiB);
const GROWTH_AT = [50 * MiB, 80 * MiB];
const KEPT_AT = 50 * MiB;
const KEPT_AFTER_MS = 3000;

requireBuilt('mcp_bodies_bench', [ZANFO_BINARY, BARE]);

async function zanfoOnce(size) {
  let figures;
  await withMcp(async ({ program, client, docs }) => {
    const a = path.join(docs, 'a.pdf');
    const b = path.join(docs, 'b.pdf');
    fs.writeFileSync(a, pdfOf(size / 2, 'a'));
    fs.writeFileSync(b, pdfOf(size / 2, 'b'));
    // A first small merge warms the page and the bridge up.
    fs.writeFileSync(path.join(docs, 's.pdf'), tinyPdf(1, 's'));
    const small = path.join(docs, 's.pdf');
    await client.callTool({ name: 'pdf_merge', arguments: { inputs: [{ path: small }, { path: small }], output_path: path.join(docs, 'w.pdf') } });
    const out = path.join(docs, 'out.pdf');
    figures = await sampled(
      program.pid,
      async () => {
        const r = await client.callTool({ name: 'pdf_merge', arguments: { inputs: [{ path: a }, { path: b }], output_path: out } }, undefined, {
          timeout: 240000
        });
        if (r.isError) throw new Error(`pdf_merge failed: ${JSON.stringify(r).slice(0, 300)}`);
      },
      { keptAfterMs: size === KEPT_AT ? KEPT_AFTER_MS : 0 }
    );
    if (fs.statSync(out).size !== size) throw new Error('pdf_merge wrote the wrong size');
  });
  return figures;
}

const mib = (b) => b / MiB;
const names = ['zanfo-pdf', 'bare WebKitGTK'];
console.log(`mcp_bodies_bench: pdf_merge of two inputs of half the size each, medians of ${RUNS} alternated runs`);
for (const size of SIZES) {
  const z = [];
  const b = [];
  const keptAfterMs = size === KEPT_AT ? KEPT_AFTER_MS : 0;
  for (let i = 0; i < RUNS; i++) {
    await inTurn(i, [
      async () => b.push(await bareSchemeOnce(BARE, size / 2, 2, { keptAfterMs, who: 'mcp_bodies_bench' })),
      async () => z.push(await zanfoOnce(size))
    ]);
  }
  const m = (runs, key) => median(runs.map((r) => r[key]));
  const target = size === KEPT_AT;
  ratioRow(`${mib(size)} MiB: call time`, m(z, 'ms'), m(b, 'ms'), { names, digits: 0, target: target ? 1.3 : undefined });
  ratioRow(`${mib(size)} MiB: peak growth of the tree PSS`, mib(m(z, 'growth')), mib(m(b, 'growth')), {
    unit: 'MiB',
    names,
    target: GROWTH_AT.includes(size) ? 1.1 : undefined
  });
  if (keptAfterMs) {
    const kept = m(z, 'kept');
    limitRow(
      `${mib(size)} MiB: kept 3 s after the answer, share of the call's input bytes (anonymous and shared: zanfo-pdf ${mib(kept).toFixed(1)} MiB, bare ${mib(m(b, 'kept')).toFixed(1)} MiB; whole PSS: zanfo-pdf ${mib(m(z, 'keptPss')).toFixed(1)} MiB)`,
      kept / size,
      0.1,
      { unit: '' }
    );
  }
}
