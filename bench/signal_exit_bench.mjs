// SIGTERM and SIGINT to exit: zanfo-pdf in the tray only (--background) and
// with a window whose page holds unsaved changes, beside a bare WebKitGTK
// window (bench/bare_webkit.cpp, the signal's default action) on the same
// page. The program runs its exit sequence (settings written) first; target:
// ended within 2 s of the signal. Medians of several alternated runs.
//   node bench/signal_exit_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/)
import os from 'node:os';
import path from 'node:path';
import { startFixtureServer, startProgram, waitFor, HANG } from '../tests/e2e/lib/harness.mjs';
import { median, inTurn } from './lib/display.mjs';
import { BUILD as build, requireBuilt, ratioRow, limitRow } from './lib/report.mjs';

const ZANFO = path.join(build, 'zanfo-pdf');
const BARE = path.join(build, 'bench/bare_webkit');
const RUNS = Number(process.argv[2] || 5);
const LIMIT_MS = 2000;

requireBuilt('signal_exit_bench', [ZANFO, BARE]);

const server = await startFixtureServer();
const editorEnv = { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin };

// Starts, waits until `ready` resolves, sends the signal, times the exit.
async function measure(start, ready, signal) {
  const program = await start();
  try {
    await ready(program);
    const t0 = performance.now();
    process.kill(program.pid, signal);
    const end = await program.waitForExit({ timeout: HANG });
    const ms = performance.now() - t0;
    if (start !== bare && end.code !== 0) throw new Error(`exit ${JSON.stringify(end)} after ${signal}`);
    return ms;
  } finally {
    await program.stop();
  }
}

const pageUrl = server.url('/editor?shell=zanfo-desktop&v=110');
// A report of `kind` from the page after the first `seen` reports.
const reported = (kind, seen) => () =>
  waitFor(() => server.reports.slice(seen).find((r) => r.kind === kind), { timeout: HANG, what: `a "${kind}" report` });
function bare() {
  return startProgram({ binary: BARE, args: [pageUrl] });
}
// The update check, 4 s after the set-up, tells that the loop runs.
const updates = { ZANFO_UPDATE_TEST: '1', ZANFO_UPDATE_URL: 'http://127.0.0.1:9/last_linux.txt' };
const background = () => startProgram({ args: ['--background'], env: { ...editorEnv, ...updates } });
const windowed = () => startProgram({ env: editorEnv });
const dirtyScript = `
  window.zanfoFixture.call('update_menu', { hasDoc: true, isDirty: true, canUndo: true, canRedo: false })
    .then((r) => window.zanfoFixture.report('dirty', r));`;

const times = { bare: [], background: [], dirty: [] };
try {
  for (let i = 0; i < RUNS; i++) {
    await inTurn(i, [
      async () => {
        server.setPageScript('');
        times.bare.push(await measure(bare, reported('load-event', server.reports.length), 'SIGTERM'));
      },
      async () => {
        server.setPageScript('');
        times.background.push(
          await measure(background, (p) => p.waitForStderr(/^\[zanfo-desktop\] aggiornamento: /, { timeout: HANG }), 'SIGTERM')
        );
      },
      async () => {
        server.setPageScript(dirtyScript);
        times.dirty.push(await measure(windowed, reported('dirty', server.reports.length), 'SIGINT'));
      }
    ]);
  }
  const b = median(times.bare);
  const names = ['zanfo-pdf', 'bare WebKitGTK'];
  console.log(`signal_exit_bench: medians of ${RUNS} alternated runs, ${os.cpus().length} CPUs, load ${os.loadavg()[0].toFixed(1)}`);
  for (const [what, key] of [
    ['SIGTERM in the tray only (--background) to exit', 'background'],
    ['SIGINT with unsaved changes in a window to exit', 'dirty']
  ]) {
    const m = median(times[key]);
    ratioRow(what, m, b, { names, digits: 0 });
    limitRow(what, m, LIMIT_MS, { digits: 0 });
  }
} finally {
  server.setPageScript('');
  await server.close();
}
