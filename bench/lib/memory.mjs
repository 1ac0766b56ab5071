// Memory of a process tree: the program and the processes it started (its
// WebKit web and network processes), as the benchmarks count it.
import fs from 'node:fs';
import { descendants } from '../../tests/e2e/lib/proc.mjs';

// The PSS of the tree in KiB (smaps_rollup of each process), or the sum of
// the rollup's `parts` (such as 'Pss_Anon').
export function treePssKiB(pid, parts = ['Pss']) {
  const lines = parts.map((part) => new RegExp(`^${part}:\\s+(\\d+) kB`, 'm'));
  let total = 0;
  for (const p of [pid, ...descendants(pid).map((d) => d.pid)]) {
    try {
      const text = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      for (const line of lines) {
        const m = line.exec(text);
        if (m) total += Number(m[1]);
      }
    } catch {}
  }
  return total;
}
