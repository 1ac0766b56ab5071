// What the window benchmarks share: an Xvfb screen of their own and medians.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { waitFor } from '../../tests/e2e/lib/harness.mjs';

// A fresh Xvfb display on a free number: {display, proc}.
export async function startXvfb(who = 'bench') {
  for (let attempt = 0; attempt < 20; attempt++) {
    const n = 200 + Math.floor(Math.random() * 3000);
    if (fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const x = spawn('Xvfb', [`:${n}`, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    try {
      await waitFor(() => fs.existsSync(`/tmp/.X11-unix/X${n}`) || x.exitCode !== null, { timeout: 10000 });
      if (x.exitCode === null) return { display: `:${n}`, proc: x };
    } catch {}
    x.kill('SIGKILL');
  }
  throw new Error(`${who}: no Xvfb display could be started`);
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
