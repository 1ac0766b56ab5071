// Memory of one MCP tool call on a 50 MiB input: zanfo-pdf --mcp over the
// fixture editor under Xvfb, pdf_info on a 50 MiB file of a root, beside the
// bare WebKitGTK program build/bench/bare_webkit_scheme whose page fetches
// the same bytes from a custom scheme and answers (--no-output), alternated
// in one run. What is compared is the way of the bytes from the file to the
// page: the page's info operation does what the reference's page does, it
// reads the input and answers its size and a checksum (a byte of every
// 4 KiB). The fixture's own operation turns the bytes into text twice and
// runs regular expressions on it, work of the editor, not of the program.
// Memory is the PSS of the whole process tree (the program and its WebKit
// processes), sampled every 10 ms: the peak growth over the level before
// the call (target: ratio <= 1.5), and the growth of its anonymous and
// shared memory still there 3 s after the answer (target: <= 10 % of the
// bytes the call moved; the whole PSS's for the record). Medians.
//   node bench/mcp_input_memory_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/)
import fs from 'node:fs';
import path from 'node:path';
import { ZANFO_BINARY } from '../tests/e2e/lib/harness.mjs';
import { withMcp, tinyPdf } from '../tests/e2e/lib/mcp_pipe.mjs';
import { median, inTurn } from './lib/display.mjs';
import { MiB, sampled, pdfOf, bareSchemeOnce } from './lib/bodies.mjs';
import { BUILD as build, requireBuilt, ratioRow, limitRow } from './lib/report.mjs';

const BARE = path.join(build, 'bench/bare_webkit_scheme');
const RUNS = Number(process.argv[2] || 3);
const SIZE = 50 * MiB;
const KEPT_AFTER_MS = 3000;

requireBuilt('mcp_input_memory_bench', [ZANFO_BINARY, BARE]);

const READ_ONLY_INFO =
  'window.__ZANFO_MCP__.info = async function (args, io) {' +
  ' var bytes = await io.readInput(args.input); var sum = 0;' +
  ' for (var i = 0; i < bytes.length; i += 4096) sum = (sum + bytes[i]) | 0;' +
  " return { pageCount: 1, encrypted: false, size: bytes.length, fnv1a: String(sum), pages: [{ page: 1, kind: 'text', ocrText: false }] };" +
  ' };\n';

async function zanfoOnce() {
  let figures;
  await withMcp(async ({ program, client, docs }) => {
    const file = path.join(docs, 'big.pdf');
    fs.writeFileSync(file, pdfOf(SIZE, 'big'));
    await client.listTools();
    // A first small call warms the page and the bridge up.
    fs.writeFileSync(path.join(docs, 'small.pdf'), tinyPdf(2, 'small'));
    await client.callTool({ name: 'pdf_info', arguments: { path: path.join(docs, 'small.pdf') } });
    figures = await sampled(
      program.pid,
      async () => {
        const r = await client.callTool({ name: 'pdf_info', arguments: { path: file } }, undefined, { timeout: 240000 });
        if (r.isError || r.structuredContent?.size !== SIZE) throw new Error(`pdf_info failed: ${JSON.stringify(r).slice(0, 300)}`);
      },
      { keptAfterMs: KEPT_AFTER_MS }
    );
  }, { after: READ_ONLY_INFO });
  return figures;
}

const zanfo = [];
const bare = [];
for (let i = 0; i < RUNS; i++) {
  await inTurn(i, [
    async () => bare.push(await bareSchemeOnce(BARE, SIZE, 1, { output: false, keptAfterMs: KEPT_AFTER_MS, who: 'mcp_input_memory_bench' })),
    async () => zanfo.push(await zanfoOnce())
  ]);
}
const mib = (b) => b / MiB;
const m = (runs, key) => median(runs.map((r) => r[key]));
const names = ['zanfo-pdf', 'bare WebKitGTK scheme fetch'];
console.log(`mcp_input_memory_bench: pdf_info on ${mib(SIZE)} MiB, medians of ${RUNS} alternated runs`);
ratioRow('peak growth of the tree PSS during the call', mib(m(zanfo, 'growth')), mib(m(bare, 'growth')), { unit: 'MiB', names, target: 1.5 });
ratioRow('call time', m(zanfo, 'ms'), m(bare, 'ms'), { names, digits: 0 });
const kept = m(zanfo, 'kept');
limitRow(
  `kept 3 s after the answer, share of the ${mib(SIZE)} MiB read (anonymous and shared: zanfo-pdf ${mib(kept).toFixed(1)} MiB, bare ${mib(m(bare, 'kept')).toFixed(1)} MiB; whole PSS: zanfo-pdf ${mib(m(zanfo, 'keptPss')).toFixed(1)} MiB)`,
  kept / SIZE,
  0.1,
  { unit: '' }
);
