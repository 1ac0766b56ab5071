// What the big-body benches share: PSS sampled around a call, and the bare
// WebKitGTK reference build/bench/bare_webkit_scheme on a screen of its own.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { freshEnvironment, startXvfb, waitFor, HANG } from '../../tests/e2e/lib/harness.mjs';
import { tinyPdf } from '../../tests/e2e/lib/mcp_pipe.mjs';
import { treePssKiB } from './memory.mjs';

export const MiB = 1 << 20;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What a call can leave behind: anonymous and shared memory. The file-backed
// share of the PSS (library code) moves with the other processes of the
// machine that map the same files.
const BUFFERS = ['Pss_Anon', 'Pss_Shmem'];

// Runs fn while sampling the tree's PSS every 10 ms: the time, the peak
// growth over the level before, and (with keptAfterMs) the growth still
// there that long after fn ended, of the buffers (kept) and of the whole
// PSS (keptPss); in bytes.
export async function sampled(pid, fn, { keptAfterMs = 0 } = {}) {
  await sleep(1500);
  const before = treePssKiB(pid);
  const buffersBefore = treePssKiB(pid, BUFFERS);
  let peak = before;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, treePssKiB(pid));
      await sleep(10);
    }
  })();
  const t0 = performance.now();
  let ms;
  try {
    await fn();
    ms = performance.now() - t0;
  } finally {
    sampling = false;
    await sampler;
  }
  let kept = null;
  let keptPss = null;
  if (keptAfterMs > 0) {
    await sleep(keptAfterMs);
    kept = (treePssKiB(pid, BUFFERS) - buffersBefore) * 1024;
    keptPss = (treePssKiB(pid) - before) * 1024;
  }
  return { ms, growth: (peak - before) * 1024, kept, keptPss, before: before * 1024 };
}

// A PDF of `size` bytes: a tiny one padded with spaces.
export function pdfOf(size, text) {
  const head = tinyPdf(2, text);
  const bytes = Buffer.alloc(size, 0x20);
  head.copy(bytes);
  return bytes;
}

// One run of the bare reference: `inputs` files of `size` bytes, each read
// when its page fetches it, their concatenation posted back unless `output`
// is false and then written and fsynced as a file, as the program reads its
// inputs and writes its output.
export async function bareSchemeOnce(bare, size, inputs, { output = true, keptAfterMs = 0, who = 'bench' } = {}) {
  const fresh = freshEnvironment();
  const x = await startXvfb({ dir: fresh.dirs.base, who });
  const io = fs.mkdtempSync(`${fresh.dirs.base}/io-`);
  for (let i = 0; i < inputs; i++) fs.writeFileSync(`${io}/in${i}`, pdfOf(size, `in${i}`));
  const args = [String(size), String(inputs)];
  if (!output) args.push('--no-output');
  args.push('--dir', io);
  const child = spawn(bare, args, { env: { ...fresh.env, ...x.env }, stdio: ['pipe', 'pipe', 'ignore'], detached: true });
  const lines = [];
  let rest = '';
  child.stdout.on('data', (d) => {
    rest += d;
    const parts = rest.split('\n');
    rest = parts.pop();
    lines.push(...parts);
  });
  try {
    await waitFor(() => lines.includes('ready'), { timeout: HANG, what: 'the reference page' });
    const figures = await sampled(
      child.pid,
      async () => {
        const seen = lines.length;
        child.stdin.write('go\n');
        await waitFor(() => lines.slice(seen).some((l) => l.startsWith('{')), { timeout: 240000, interval: 2 });
      },
      { keptAfterMs }
    );
    const answer = JSON.parse(lines.find((l) => l.startsWith('{')));
    const stored = output ? size * inputs : 0;
    if (answer.stored !== stored) throw new Error(`the reference stored ${answer.stored} bytes, not ${stored}`);
    if (output && fs.statSync(`${io}/out`).size !== stored) throw new Error('the reference wrote the wrong size');
    return figures;
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {}
    await x.stop();
    fs.rmSync(fresh.dirs.base, { recursive: true, force: true });
  }
}
