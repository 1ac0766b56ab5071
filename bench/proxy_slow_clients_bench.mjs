// The fixture editor in the real program under Xvfb, loaded again through the
// editor proxy while nobody else uses it, and while 300 other connections of
// this user trickle a byte a second into the proxy (the proxy serves the
// editor's network process only; the others are closed unanswered). The page
// reports, at each load event, the time since its navigation began. Medians
// of several starts; target: the load with the 300 clients about is at most
// 1 s slower. Also printed: how long the proxy took to close all 300.
//   node bench/proxy_slow_clients_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/)
import { spawn } from 'node:child_process';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startFixtureServer, freshEnvironment, waitFor, HANG } from '../tests/e2e/lib/harness.mjs';
import { listeningPorts } from '../tests/e2e/lib/proc.mjs';
import { startXvfb, median, endProgram } from './lib/display.mjs';
import { BUILD as build, requireBuilt } from './lib/report.mjs';

const ZANFO = path.join(build, 'zanfo-pdf');
const RUNS = Number(process.argv[2] || 5);
const CLIENTS = 300;
const TARGET_MS = 1000;

requireBuilt('proxy_slow_clients_bench', [ZANFO], 'make build');

// Each load reports its time, then waits for the bench to let it load again.
const PAGE_SCRIPT = `
window.addEventListener('load', function () {
  window.zanfoFixture.report('timed-load', { ms: performance.now() });
  fetch('/__hold?op=again&stage=start', { method: 'POST', body: 'x' }).then(function () { location.reload(); });
});
`;

// Lets the waiting page load again and gives the time that load reports.
async function loadAgain(server, hold) {
  const seen = server.reports.length;
  const next = server.hold('again');
  hold.release();
  const r = await waitFor(() => server.reports.slice(seen).find((x) => x.kind === 'timed-load'), {
    timeout: HANG,
    interval: 5,
    what: 'the page to load again'
  });
  await next.reached;
  return { ms: r.data.ms, hold: next };
}

async function oneStart(server, screen) {
  const fresh = freshEnvironment({ ...screen, ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin });
  let hold = server.hold('again');
  const child = spawn(ZANFO, [], { env: fresh.env, stdio: ['pipe', 'ignore', 'ignore'] });
  const clients = [];
  try {
    await hold.reached;
    // The offline copy is made on the first load; the later ones are the usual.
    ({ hold } = await loadAgain(server, hold));
    const quiet = await loadAgain(server, hold);
    hold = quiet.hold;
    const port = listeningPorts(child.pid)[0];
    const t0 = performance.now();
    let closed = 0;
    let allClosed = null;
    for (let i = 0; i < CLIENTS; i++) {
      const s = net.connect(port, '127.0.0.1');
      s.resume();
      s.on('error', () => {});
      s.on('close', () => {
        if (++closed === CLIENTS) allClosed = performance.now() - t0;
      });
      s.timer = setInterval(() => s.writable && s.write('G'), 1000);
      clients.push(s);
    }
    const busy = await loadAgain(server, hold);
    await waitFor(() => allClosed !== null, { timeout: HANG, what: 'the proxy to close the clients' });
    busy.hold.release();
    return { quiet: quiet.ms, busy: busy.ms, closed: allClosed };
  } finally {
    for (const s of clients) {
      clearInterval(s.timer);
      s.destroy();
    }
    await endProgram(child, fresh, 'proxy_slow_clients_bench');
  }
}

const server = await startFixtureServer();
server.setPageScript(PAGE_SCRIPT);
const x = await startXvfb('proxy_slow_clients_bench');
let status = 0;
try {
  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push(await oneStart(server, x.env));
  const quiet = median(runs.map((r) => r.quiet));
  const busy = median(runs.map((r) => r.busy));
  const closed = median(runs.map((r) => r.closed));
  const delay = busy - quiet;
  console.log(`proxy_slow_clients_bench: desktop mode, fixture editor loaded again, medians of ${RUNS} starts, ${os.cpus().length} CPUs`);
  console.log(`  load with nobody else on the proxy: ${quiet.toFixed(0)} ms`);
  console.log(
    `  load with ${CLIENTS} clients trickling a byte a second: ${busy.toFixed(0)} ms, ${delay.toFixed(0)} ms more (target <= ${TARGET_MS}: ${delay <= TARGET_MS ? 'ok' : 'over target'})`
  );
  console.log(`  the proxy closed all ${CLIENTS} in ${closed.toFixed(0)} ms`);
} catch (e) {
  console.error(e.message);
  status = 1;
} finally {
  await x.stop();
  await server.close();
}
process.exit(status);
