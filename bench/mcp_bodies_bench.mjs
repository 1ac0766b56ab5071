// Raw bodies between the MCP bridge and the hidden editor page: pdf_merge of
// two inputs of SIZE/2 each (SIZE in, SIZE out) through zanfo-pdf --mcp and
// the fixture editor under Xvfb, beside the bare WebKitGTK program
// bench/bare_webkit_scheme.cpp whose page fetches the same bytes from a
// custom scheme and posts them back. Time of the call (from the request to
// the answer; for the reference from its start line to the stored body) and
// the peak growth of the process tree's PSS (program and WebKit processes)
// over its level before the call, sampled every 10 ms. Medians of alternated
// runs at 1, 10 and 50 MiB; targets at 50 MiB: time <= 1.3x, growth <= 1.5x.
//   node bench/mcp_bodies_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freshEnvironment, startXvfb, waitFor } from '../tests/e2e/lib/harness.mjs';
import { withMcp, tinyPdf } from '../tests/e2e/lib/mcp_pipe.mjs';
import { treePssKiB } from './lib/memory.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(root, process.env.ZANFO_BUILD_DIR || 'build');
process.env.ZANFO_BINARY ||= path.join(build, 'zanfo-pdf');
const BARE = path.join(build, 'bench/bare_webkit_scheme');
const RUNS = Number(process.argv[2] || 3);
const MiB = 1 << 20;
const SIZES = [1, 10, 50].map((n) => n * MiB);

for (const f of [process.env.ZANFO_BINARY, BARE]) {
  if (!fs.existsSync(f)) {
    console.error(`mcp_bodies_bench: ${f} is missing (cmake --build ${path.relative(root, build)} --target benches)`);
    process.exit(1);
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs fn while sampling the tree's PSS; the growth over `before`, in bytes.
async function sampled(pid, fn) {
  await sleep(1500);
  const before = treePssKiB(pid);
  let peak = before;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, treePssKiB(pid));
      await sleep(10);
    }
  })();
  const t0 = performance.now();
  try {
    await fn();
  } finally {
    sampling = false;
    await sampler;
  }
  return { ms: performance.now() - t0, growth: (peak - before) * 1024 };
}

function pdfOf(size, text) {
  const head = tinyPdf(2, text);
  const bytes = Buffer.alloc(size, 0x20);
  head.copy(bytes);
  return bytes;
}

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
    figures = await sampled(program.pid, async () => {
      const r = await client.callTool({ name: 'pdf_merge', arguments: { inputs: [{ path: a }, { path: b }], output_path: out } }, undefined, {
        timeout: 600000
      });
      if (r.isError) throw new Error(`pdf_merge failed: ${JSON.stringify(r).slice(0, 300)}`);
    });
    if (fs.statSync(out).size !== size) throw new Error('pdf_merge wrote the wrong size');
  });
  return figures;
}

async function bareOnce(size) {
  const fresh = freshEnvironment();
  const x = await startXvfb({ dir: fresh.dirs.base, who: 'mcp_bodies_bench' });
  const child = spawn(BARE, [String(size / 2), '2'], {
    env: { ...fresh.env, ...x.env },
    stdio: ['pipe', 'pipe', 'ignore'],
    detached: true
  });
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
    const figures = await sampled(child.pid, async () => {
      const seen = lines.length;
      child.stdin.write('go\n');
      await waitFor(() => lines.slice(seen).some((l) => l.startsWith('{')), { timeout: 600000, interval: 2 });
    });
    const answer = JSON.parse(lines.find((l) => l.startsWith('{')));
    if (answer.stored !== size) throw new Error('the reference stored the wrong size');
    return figures;
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {}
    await x.stop();
    fs.rmSync(fresh.dirs.base, { recursive: true, force: true });
  }
}

const mib = (b) => (b / MiB).toFixed(1);
console.log(`pdf_merge, two inputs of half the size each, ${RUNS} alternated runs (medians)`);
console.log('  size     zanfo ms   bare ms   ratio   zanfo growth   bare growth   ratio');
for (const size of SIZES) {
  const z = [];
  const b = [];
  for (let i = 0; i < RUNS; i++) {
    b.push(await bareOnce(size));
    z.push(await zanfoOnce(size));
  }
  const zm = median(z.map((r) => r.ms));
  const bm = median(b.map((r) => r.ms));
  const zg = median(z.map((r) => r.growth));
  const bg = median(b.map((r) => r.growth));
  console.log(
    `  ${mib(size).padStart(4)} MiB ${zm.toFixed(0).padStart(8)} ${bm.toFixed(0).padStart(9)} ${(zm / bm).toFixed(2).padStart(7)}` +
      ` ${mib(zg).padStart(10)} MiB ${mib(bg).padStart(9)} MiB ${(zg / Math.max(bg, 1)).toFixed(2).padStart(7)}`
  );
}
console.log('  targets at 50 MiB: time ratio <= 1.3, growth ratio <= 1.5');
