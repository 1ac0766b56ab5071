// The cost of each added editor window, in one run on one Xvfb screen:
// zanfo-pdf in desktop mode on the fixture editor, then a later launch of
// it, which opens a second editor window in the running program; beside
// the bare WebKitGTK program (build/bench/bare_webkit) opening a second
// window on the same page. The figure is the growth of the process tree's
// PSS (program and WebKit processes) from the first window loaded to the
// second one loaded, each read once the tree settled; each start is a
// returning user's, so the About window with a version's news stays shut.
// Medians of alternated runs (seven: in both programs the growth reads at
// one of two levels some 8 MiB apart, a window-sized paint buffer held or
// not at the reading, and three runs let the mix of levels move the
// median); target: ratio <= 1.1.
//   node bench/window_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/)
import { spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { startFixtureServer, freshEnvironment, seenWhatsNew, waitFor, HANG } from '../tests/e2e/lib/harness.mjs';
import { treePssKiB } from './lib/memory.mjs';
import { sleep } from './lib/bodies.mjs';
import { startXvfb, median, endProgram, inTurn } from './lib/display.mjs';
import { BUILD as build, requireBuilt, ratioRow } from './lib/report.mjs';

const ZANFO = path.join(build, 'zanfo-pdf');
const BARE = path.join(build, 'bench/bare_webkit');
const RUNS = Number(process.argv[2] || 7);
const SETTLE_MS = 2000;

requireBuilt('window_bench', [ZANFO, BARE]);

// Starts the first window, waits for it, reads the PSS; opens the second
// with `more()`, waits for it, reads the PSS again. The growth in KiB.
async function measure(server, screen, cmd, args, env, more) {
  const fresh = freshEnvironment({ ...screen, ...env });
  // A returning user's start: on a first start the About window opens with
  // the version's news 2.5 s after the first editor window, and its web
  // process would count as part of the added window.
  seenWhatsNew(fresh.env.XDG_DATA_HOME);
  const isEditor = (r) => r.kind === 'load-event' && r.href.startsWith(server.origin + '/editor');
  const loaded = (since) => waitFor(() => server.reports.slice(since).find(isEditor), { timeout: HANG, interval: 5, what: `${path.basename(cmd)} to load the page` });
  let seen = server.reports.length;
  const child = spawn(cmd, args, { env: fresh.env, stdio: ['pipe', 'ignore', 'ignore'] });
  try {
    await loaded(seen);
    await sleep(SETTLE_MS);
    const one = treePssKiB(child.pid);
    seen = server.reports.length;
    await more(child, fresh);
    await loaded(seen);
    await sleep(SETTLE_MS);
    return treePssKiB(child.pid) - one;
  } finally {
    await endProgram(child, fresh, 'window_bench');
  }
}

// A later launch hands its arguments to the running program and ends.
async function laterLaunch(child, fresh) {
  const later = spawn(ZANFO, [], { env: fresh.env, stdio: ['ignore', 'ignore', 'ignore'] });
  await new Promise((r) => later.on('exit', r));
}

const server = await startFixtureServer();
const x = await startXvfb('window_bench');
let status = 0;
try {
  const editorEnv = { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin };
  const page = server.url('/editor?shell=zanfo-desktop&v=110');
  const zanfo = [];
  const bare = [];
  for (let i = 0; i < RUNS; i++) {
    await inTurn(i, [
      async () => bare.push(await measure(server, x.env, BARE, [page], {}, async (child) => child.stdin.write('window\n'))),
      async () => zanfo.push(await measure(server, x.env, ZANFO, [], editorEnv, laterLaunch))
    ]);
  }
  console.log(`window_bench: desktop mode, medians of ${RUNS} alternated runs, ${os.cpus().length} CPUs`);
  ratioRow('tree PSS of one added editor window', median(zanfo) / 1024, median(bare) / 1024, {
    unit: 'MiB',
    names: ['zanfo-pdf', 'bare WebKitGTK window'],
    target: 1.1
  });
} catch (e) {
  console.error(e.message);
  status = 1;
} finally {
  await x.stop();
  await server.close();
}
process.exit(status);
