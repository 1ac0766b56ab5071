// Start-up of a real window, zanfo-pdf beside a bare WebKitGTK program
// (bench/bare_webkit.cpp) on the same page, in one run on one Xvfb screen:
// the time from process start to the editor window's finished page load, and
// the PSS of the whole process tree (program and WebKit processes) then.
// At the load event the bare window has not painted yet, while zanfo-pdf has
// painted its start page (a window-sized buffer in the UI process and one
// for the X server): the tree is measured again once both have painted, for
// the record. Medians of several alternated runs; target: ratio <= 1.05 for
// time and PSS at the load.
//   node bench/startup_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/)
import { spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { startFixtureServer, freshEnvironment, waitFor, HANG } from '../tests/e2e/lib/harness.mjs';
import { treePssKiB } from './lib/memory.mjs';
import { startXvfb, median, endProgram, inTurn } from './lib/display.mjs';
import { BUILD as build, requireBuilt, ratioRow } from './lib/report.mjs';

const ZANFO = path.join(build, 'zanfo-pdf');
const BARE = path.join(build, 'bench/bare_webkit');
const RUNS = Number(process.argv[2] || 11);
const SETTLED_MS = 1500;

requireBuilt('startup_bench', [ZANFO, BARE]);

// One start: spawn, wait for the page's load event report, take the PSS.
async function measure(server, screen, cmd, args, env, isTarget) {
  const fresh = freshEnvironment({ ...screen, ...env });
  const seen = server.reports.length;
  const t0 = performance.now();
  const child = spawn(cmd, args, { env: fresh.env, stdio: ['pipe', 'ignore', 'ignore'] });
  try {
    await waitFor(() => server.reports.slice(seen).find((r) => r.kind === 'load-event' && isTarget(r.href)), {
      timeout: HANG,
      interval: 5,
      what: `${path.basename(cmd)} to load the page`
    });
    const ms = performance.now() - t0;
    const pss = treePssKiB(child.pid);
    await new Promise((resolve) => setTimeout(resolve, SETTLED_MS));
    const settled = treePssKiB(child.pid);
    return { ms, pss, settled };
  } finally {
    await endProgram(child, fresh, 'startup_bench');
  }
}

const server = await startFixtureServer();
const x = await startXvfb('startup_bench');
try {
  const editorEnv = { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin };
  const isEditor = (href) => href.startsWith(server.origin + '/editor');
  const pageUrl = server.url('/editor?shell=zanfo-desktop&v=110');
  const zanfo = [];
  const bare = [];
  for (let i = 0; i < RUNS; i++) {
    await inTurn(i, [
      async () => bare.push(await measure(server, x.env, BARE, [pageUrl], {}, isEditor)),
      async () => zanfo.push(await measure(server, x.env, ZANFO, [], editorEnv, isEditor))
    ]);
  }
  const zMs = median(zanfo.map((r) => r.ms));
  const bMs = median(bare.map((r) => r.ms));
  const zPss = median(zanfo.map((r) => r.pss)) / 1024;
  const bPss = median(bare.map((r) => r.pss)) / 1024;
  const names = ['zanfo-pdf', 'bare WebKitGTK'];
  console.log(`startup_bench: desktop mode, medians of ${RUNS} alternated runs, ${os.cpus().length} CPUs`);
  ratioRow('start to editor page loaded', zMs, bMs, { names, digits: 0, target: 1.05 });
  ratioRow('PSS of the process tree then', zPss, bPss, { unit: 'MiB', names, target: 1.05 });
  const zSettled = median(zanfo.map((r) => r.settled)) / 1024;
  const bSettled = median(bare.map((r) => r.settled)) / 1024;
  ratioRow(`PSS of the process tree ${SETTLED_MS} ms after the load (both windows painted)`, zSettled, bSettled, { unit: 'MiB', names });
} finally {
  await x.stop();
  await server.close();
}
