// The MCP server's session, measured side by side in one run on one Xvfb
// screen (medians of several alternated runs):
//   - spawn to the initialize answer: zanfo-pdf --mcp beside a minimal stdio
//     server written with the official node SDK (target: ratio <= 0.25);
//   - spawn to the first tools/list answer with the fixture editor (beside the
//     node server's first tools/list);
//   - one pdf_info call over the fixture editor, beside the frame's own cost
//     per call (build/bench/mcp_frame_bench: argument and path checks, trace);
//   - a burst of 5,000 pdf_info calls sent at once, per call, beside the same
//     calls sent one after the other (target: ratio <= 1.5).
//   node bench/mcp_session_bench.mjs [runs]     (ZANFO_BUILD_DIR, default build/;
//   ZANFO_BENCH_BURST: calls in the burst)
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFixtureServer, freshEnvironment, waitFor, FIXTURE_EDITOR_DIR } from '../tests/e2e/lib/harness.mjs';
import { startXvfb, median } from './lib/display.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(root, process.env.ZANFO_BUILD_DIR || 'build');
const ZANFO = path.join(build, 'zanfo-pdf');
const FRAME = path.join(build, 'bench/mcp_frame_bench');
const RUNS = Number(process.argv[2] || 7);
const BURST = Number(process.env.ZANFO_BENCH_BURST || 5000);
const BURST_RUNS = 3;
const SEQUENTIAL = 500;
const APP_ID = 'com.zanfo.pdf';

for (const f of [ZANFO]) {
  if (!fs.existsSync(f)) {
    console.error(`mcp_session_bench: ${f} is missing`);
    process.exit(1);
  }
}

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

// A process speaking line-delimited JSON-RPC; `at(id)` resolves with the time
// (ms since spawn) at which the answer with that id arrived.
function rpcProcess(cmd, args, env) {
  const t0 = performance.now();
  const child = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const seen = new Map();
  const waiters = new Map();
  let buf = '';
  child.stdout.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      let msg;
      try {
        msg = JSON.parse(line);
      } catch {
        continue;
      }
      if (msg.id === undefined) continue;
      const t = performance.now() - t0;
      seen.set(msg.id, { t, msg });
      waiters.get(msg.id)?.({ t, msg });
    }
  });
  return {
    child,
    t0,
    send(msg) {
      child.stdin.write(JSON.stringify(msg) + '\n');
    },
    at(id, timeout = 60000) {
      if (seen.has(id)) return Promise.resolve(seen.get(id));
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no answer ${id}`)), timeout);
        waiters.set(id, (v) => {
          clearTimeout(timer);
          resolve(v);
        });
      });
    },
    async stop() {
      child.stdin.end();
      const done = new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await done;
      clearTimeout(t);
    }
  };
}

// zanfo-pdf --mcp on the fixture editor, with one small PDF in its root.
function startZanfo(screen, origin) {
  const fresh = freshEnvironment({ ...screen, ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: origin });
  const docs = path.join(fresh.dirs.base, 'docs');
  fs.mkdirSync(docs);
  const doc = path.join(docs, 'doc.pdf');
  fs.writeFileSync(doc, '%PDF-1.4\n1 0 obj << /Type /Page >> endobj\n%%EOF\n');
  const settings = path.join(fresh.dirs.data, APP_ID, 'mcp', 'settings.json');
  fs.mkdirSync(path.dirname(settings), { recursive: true });
  fs.writeFileSync(settings, JSON.stringify({ enabled: true, folders: [] }));
  const p = rpcProcess(ZANFO, ['--mcp', '--root', docs], fresh.env);
  p.fresh = fresh;
  p.info = (id) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'pdf_info', arguments: { path: doc } } });
  return p;
}

const init = { jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } };
const initialized = { jsonrpc: '2.0', method: 'notifications/initialized' };

const server = await startFixtureServer();
const fixture = fs.readFileSync(path.join(FIXTURE_EDITOR_DIR, 'mcp_fixture.js'), 'utf8');
server.setPageScript(fixture);
const x = await startXvfb('mcp_session_bench', '1280x800x24');
const refFile = path.join(os.tmpdir(), `zanfo-mcp-reference-${process.pid}.mjs`);
fs.writeFileSync(refFile, NODE_SERVER);

const result = { zInit: [], nInit: [], zList: [], nList: [], zCall: [], seq: [], burst: [] };
try {
  for (let i = 0; i < RUNS; i++) {
    // The node SDK reference.
    {
      const fresh = freshEnvironment();
      const p = rpcProcess(process.execPath, [refFile], fresh.env);
      p.send(init);
      result.nInit.push((await p.at(1)).t);
      p.send(initialized);
      p.send({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
      result.nList.push((await p.at(2)).t);
      await p.stop();
      fresh.cleanup();
    }
    // zanfo-pdf on the fixture editor.
    {
      const p = startZanfo(x.env, server.origin);
      p.send(init);
      result.zInit.push((await p.at(1)).t);
      p.send(initialized);
      p.send({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
      result.zList.push((await p.at(2)).t);
      const calls = [];
      for (let k = 0; k < 5; k++) {
        const id = 10 + k;
        const t = performance.now();
        p.send(p.info(id));
        await p.at(id);
        calls.push(performance.now() - t);
      }
      result.zCall.push(median(calls));
      await p.stop();
      p.fresh.cleanup();
    }
  }
  // The burst, beside the same calls one after the other in the same process.
  for (let i = 0; i < BURST_RUNS; i++) {
    const p = startZanfo(x.env, server.origin);
    p.send(init);
    await p.at(1);
    p.send(initialized);
    p.send({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
    await p.at(2);
    let id = 100;
    let t = performance.now();
    for (let k = 0; k < SEQUENTIAL; k++) {
      p.send(p.info(++id));
      await p.at(id, 120000);
    }
    result.seq.push((performance.now() - t) / SEQUENTIAL);
    const first = id + 1;
    t = performance.now();
    for (let k = 0; k < BURST; k++) p.send(p.info(++id));
    const answers = [];
    for (let k = first; k <= id; k++) answers.push(p.at(k, 600000));
    await Promise.all(answers);
    result.burst.push((performance.now() - t) / BURST);
    await p.stop();
    p.fresh.cleanup();
  }
  let frame = 'not built (cmake --build build --target benches)';
  if (fs.existsSync(FRAME)) {
    const out = execFileSync(FRAME, ['1000'], { encoding: 'utf8' });
    frame = /frame of pdf_info[^:]*: ([\d.]+) us/.exec(out)?.[1] + ' us';
  }
  const zi = median(result.zInit), ni = median(result.nInit);
  const zl = median(result.zList), nl = median(result.nList);
  console.log(`mcp_session_bench: medians of ${RUNS} alternated runs, ${os.cpus().length} CPUs`);
  console.log(`  spawn to initialize answer: zanfo-pdf ${zi.toFixed(0)} ms, node SDK server ${ni.toFixed(0)} ms, ratio ${(zi / ni).toFixed(2)} (target <= 0.25: ${zi / ni <= 0.25 ? 'ok' : 'over target'})`);
  console.log(`  spawn to first tools/list answer: zanfo-pdf with the fixture editor ${zl.toFixed(0)} ms, node SDK server ${nl.toFixed(0)} ms`);
  console.log(`  pdf_info over the fixture editor: ${median(result.zCall).toFixed(1)} ms per call; the frame's own part: ${frame}`);
  const seq = median(result.seq), burst = median(result.burst);
  console.log(`  ${BURST} pdf_info calls sent at once: ${burst.toFixed(2)} ms per call; ${SEQUENTIAL} one after the other: ${seq.toFixed(2)} ms per call; ratio ${(burst / seq).toFixed(2)} (target <= 1.5: ${burst / seq <= 1.5 ? 'ok' : 'over target'}; medians of ${BURST_RUNS} runs)`);
} finally {
  await x.stop();
  await server.close();
  fs.rmSync(refFile, { force: true });
}
