// Memory of a process tree: the program and the processes it started (its
// WebKit web and network processes), as the benchmarks count it.
import fs from 'node:fs';
import { descendants } from '../../tests/e2e/lib/proc.mjs';

// The PSS of the tree in KiB (smaps_rollup of each process).
export function treePssKiB(pid) {
  let total = 0;
  for (const p of [pid, ...descendants(pid).map((d) => d.pid)]) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch {}
  }
  return total;
}
