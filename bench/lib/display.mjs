// What the window benchmarks share: an Xvfb screen of their own and medians.
import { startXvfb as startScreen } from '../../tests/e2e/lib/xvfb.mjs';

// A fresh Xvfb screen on the display number the server picked:
// {display, xauthority, env: {DISPLAY, XAUTHORITY}, proc, stop()}.
export const startXvfb = (who = 'bench', screen = '1600x1000x24') => startScreen({ who, screen });

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Run `run` of a bench's alternated runs: the steps (program, reference, ...)
// one after the other, starting one further each run, so that none always
// follows another.
export async function inTurn(run, steps) {
  for (let k = 0; k < steps.length; k++) await steps[(run + k) % steps.length]();
}

// Removes a start's fresh folders. Stragglers of the tree (web processes)
// may still be writing their shader cache, so a folder that will not go is
// left behind with a word.
export function removeFolders(fresh, who = 'bench') {
  try {
    fresh.cleanup();
  } catch (e) {
    console.error(`${who}: a temporary folder stays behind (${e.code || e.message})`);
  }
}

// Ends a started program, then removes its fresh folders (none: they stay).
// A program still there 20 s after SIGTERM is killed and named: a bench
// never waits for ever.
export async function endProgram(child, fresh, who = 'bench') {
  const ended = new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r(true) : child.on('exit', () => r(true))));
  child.kill('SIGTERM');
  let timer;
  const late = new Promise((r) => (timer = setTimeout(() => r(false), 20000)));
  if (!(await Promise.race([ended, late]))) {
    console.error(`${who}: pid ${child.pid} did not end within 20 s of SIGTERM; killed`);
    child.kill('SIGKILL');
    await ended;
  }
  clearTimeout(timer);
  if (fresh) removeFolders(fresh, who);
}
