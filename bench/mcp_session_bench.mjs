// The MCP server's session, measured side by side in one run on one Xvfb
// screen (medians of several alternated runs):
//   - spawn to the initialize answer: zanfo-pdf --mcp beside a minimal stdio
//     server written with the official node SDK (target: ratio <= 0.25);
//   - spawn to the first tools/list answer, which waits for the editor page,
//     beside a bare WebKitGTK program (build/bench/bare_webkit, hidden) from
//     its spawn to the same page's load event (target: ratio <= 1.2);
//   - a burst of pdf_info calls sent at once, per call, beside the same
//     calls sent one after the other (target: ratio <= 1.5).
//   node bench/mcp_session_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/;
//   ZANFO_BENCH_BURST: calls in the burst)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFixtureServer, freshEnvironment, waitFor, FIXTURE_EDITOR_DIR, HANG } from '../tests/e2e/lib/harness.mjs';
import { startXvfb, median, endProgram, inTurn } from './lib/display.mjs';
import { rpcProcess, startZanfo, readyZanfo, stopZanfo, INIT, INITIALIZED } from './lib/rpc.mjs';
import { ROOT as root, BUILD as build, requireBuilt, ratioRow } from './lib/report.mjs';

const ZANFO = path.join(build, 'zanfo-pdf');
const BARE = path.join(build, 'bench/bare_webkit');
const RUNS = Number(process.argv[2] || 9);
const BURST = Number(process.env.ZANFO_BENCH_BURST || 1000);
const BURST_RUNS = 3;
const SEQUENTIAL = 200;

requireBuilt('mcp_session_bench', [ZANFO, BARE]);

// The reference: the smallest stdio MCP server the official SDK allows.
const SDK = pathToSdk();
function pathToSdk() {
  return path.join(root, 'tests/node_modules/@modelcontextprotocol/sdk/dist/esm');
}
const NODE_SERVER = `
import { McpServer } from ${JSON.stringify(path.join(SDK, 'server/mcp.js'))};
import { StdioServerTransport } from ${JSON.stringify(path.join(SDK, 'server/stdio.js'))};
const server = new McpServer({ name: 'reference', version: '1.0.0' });
server.registerTool('echo', { description: 'Echo.' }, async () => ({ content: [{ type: 'text', text: 'ok' }] }));
await server.connect(new StdioServerTransport());
`;

// The bare program from its spawn to the load event of the same page.
async function bareList(server, screen) {
  const fresh = freshEnvironment(screen);
  const seen = server.reports.length;
  const t0 = performance.now();
  const child = spawn(BARE, [server.url('/editor?shell=zanfo-mcp&v=110'), '--hidden'], { env: fresh.env, stdio: ['pipe', 'ignore', 'ignore'] });
  try {
    await waitFor(() => server.reports.slice(seen).some((r) => r.kind === 'load-event' && r.href.startsWith(server.origin + '/editor')), {
      timeout: HANG,
      interval: 2,
      what: 'the bare program to load the page'
    });
    return performance.now() - t0;
  } finally {
    await endProgram(child, fresh, 'mcp_session_bench');
  }
}

const server = await startFixtureServer();
const fixture = fs.readFileSync(path.join(FIXTURE_EDITOR_DIR, 'mcp_fixture.js'), 'utf8');
server.setPageScript(fixture);
const x = await startXvfb('mcp_session_bench', '1280x800x24');
// mkdtemp makes the folder 0700.
const refDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-mcp-reference-'));
const refFile = path.join(refDir, 'server.mjs');
fs.writeFileSync(refFile, NODE_SERVER);

const result = { zInit: [], nInit: [], zList: [], bList: [], seq: [], burst: [] };
let status = 0;
try {
  for (let i = 0; i < RUNS; i++) {
    await inTurn(i, [
      // The node SDK reference.
      async () => {
        const fresh = freshEnvironment();
        const p = rpcProcess(process.execPath, [refFile], fresh.env);
        p.send(INIT);
        result.nInit.push((await p.at(1)).t);
        await p.stop();
        fresh.cleanup();
      },
      // The bare WebKitGTK program on the same page.
      async () => result.bList.push(await bareList(server, x.env)),
      // zanfo-pdf on the fixture editor.
      async () => {
        const p = startZanfo(ZANFO, x.env, server.origin);
        p.send(INIT);
        result.zInit.push((await p.at(1)).t);
        p.send(INITIALIZED);
        p.send({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
        const list = await p.at(2);
        if ((list.msg.result?.tools?.length ?? 0) === 0) throw new Error('mcp_session_bench: the first tools/list listed no tools');
        result.zList.push(list.t);
        await stopZanfo(p);
      }
    ]);
  }
  // The burst, beside the same calls one after the other in the same process.
  for (let i = 0; i < BURST_RUNS; i++) {
    const p = await readyZanfo(ZANFO, x.env, server.origin);
    try {
      let id = 100;
      for (let k = 0; k < 10; k++) {
        p.send(p.info(++id));
        await p.at(id, 120000);
      }
      await inTurn(i, [
        async () => {
          const t = performance.now();
          for (let k = 0; k < SEQUENTIAL; k++) {
            p.send(p.info(++id));
            await p.at(id, 120000);
          }
          result.seq.push((performance.now() - t) / SEQUENTIAL);
        },
        async () => {
          const first = id + 1;
          const t = performance.now();
          for (let k = 0; k < BURST; k++) p.send(p.info(++id));
          const answers = [];
          for (let k = first; k <= id; k++) answers.push(p.at(k, 240000));
          await Promise.all(answers);
          result.burst.push((performance.now() - t) / BURST);
        }
      ]);
    } finally {
      await stopZanfo(p);
    }
  }
  console.log(`mcp_session_bench: medians of ${RUNS} alternated runs (the burst: ${BURST_RUNS}), ${os.cpus().length} CPUs`);
  ratioRow('spawn to initialize answer', median(result.zInit), median(result.nInit), { names: ['zanfo-pdf', 'node SDK server'], digits: 0, target: 0.25 });
  ratioRow('spawn to first tools/list answer (editor page ready)', median(result.zList), median(result.bList), {
    names: ['zanfo-pdf', 'bare WebKitGTK to the page loaded'],
    digits: 0,
    target: 1.2
  });
  ratioRow(`${BURST} pdf_info calls sent at once, per call`, median(result.burst), median(result.seq), {
    names: ['zanfo-pdf', `${SEQUENTIAL} one after the other`],
    digits: 2,
    target: 1.5
  });
} catch (e) {
  console.error(e.message);
  status = 1;
} finally {
  await x.stop();
  await server.close();
  fs.rmSync(refDir, { recursive: true, force: true });
}
process.exit(status);
