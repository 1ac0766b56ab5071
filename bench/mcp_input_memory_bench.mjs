// Peak memory of one MCP tool call on a 50 MiB input, beside the file size:
// zanfo-pdf --mcp over the fixture editor under Xvfb, pdf_info on a 50 MiB
// file of a root. Memory is the PSS of the whole process tree (the program
// and its WebKit processes, /proc/PID/smaps_rollup), sampled every 10 ms;
// the growth is counted from the level before the call, and the level after
// the call is read once the answer came and 3 s passed. Medians of runs.
// References: the file size, and the design's bare WebKitGTK figures for 50
// MiB (custom-scheme fetch 217 MiB of growth, base64 in a script-message
// reply 584 MiB).
//   node bench/mcp_input_memory_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { withMcp, tinyPdf } from '../tests/e2e/lib/mcp_pipe.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.ZANFO_BINARY ||= path.join(path.resolve(root, process.env.ZANFO_BUILD_DIR || 'build'), 'zanfo-pdf');
const RUNS = Number(process.argv[2] || 3);
const SIZE = 50 << 20;
const MiB = 1 << 20;

function children() {
  const out = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!out.has(ppid)) out.set(ppid, []);
      out.get(ppid).push(Number(name));
    } catch {}
  }
  return out;
}

// PSS of the process and its descendants, in bytes.
function treePss(pid) {
  const kids = children();
  let total = 0;
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]) * 1024;
    } catch {}
    todo.push(...(kids.get(p) || []));
  }
  return total;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function once() {
  let figures;
  await withMcp(async ({ program, client, docs }) => {
    const file = path.join(docs, 'big.pdf');
    const head = tinyPdf(2, 'big');
    const bytes = Buffer.alloc(SIZE, 0x20);
    head.copy(bytes);
    fs.writeFileSync(file, bytes);
    await client.listTools();
    // A first small call warms the page and the bridge up.
    fs.writeFileSync(path.join(docs, 'small.pdf'), head);
    await client.callTool({ name: 'pdf_info', arguments: { path: path.join(docs, 'small.pdf') } });
    await sleep(1500);
    const before = treePss(program.pid);
    let peak = before;
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        peak = Math.max(peak, treePss(program.pid));
        await sleep(10);
      }
    })();
    const t0 = performance.now();
    const r = await client.callTool({ name: 'pdf_info', arguments: { path: file } }, undefined, { timeout: 600000 });
    const ms = performance.now() - t0;
    if (r.isError || r.structuredContent?.size !== SIZE) throw new Error(`pdf_info failed: ${JSON.stringify(r).slice(0, 300)}`);
    await sleep(3000);
    sampling = false;
    await sampler;
    const after = treePss(program.pid);
    figures = { before, peak, after, ms };
  }, {});
  return figures;
}

const runs = [];
for (let i = 0; i < RUNS; i++) runs.push(await once());
const growth = median(runs.map((r) => r.peak - r.before));
const kept = median(runs.map((r) => r.after - r.before));
const mib = (b) => (b / MiB).toFixed(1);
console.log(`input ${mib(SIZE)} MiB, ${RUNS} runs (medians)`);
console.log(`  tree PSS before the call          ${mib(median(runs.map((r) => r.before)))} MiB`);
console.log(`  peak growth during pdf_info       ${mib(growth)} MiB   ratio to the file size ${(growth / SIZE).toFixed(2)}`);
console.log(`    beside bare WebKitGTK: scheme fetch 217 MiB (ratio ${(growth / (217 * MiB)).toFixed(2)}), base64 reply 584 MiB (ratio ${(growth / (584 * MiB)).toFixed(2)})`);
console.log(`  kept 3 s after the answer         ${mib(kept)} MiB   ratio to the file size ${(kept / SIZE).toFixed(2)}`);
console.log(`  call time                         ${median(runs.map((r) => r.ms)).toFixed(0)} ms`);
