// Processes the MCP benches talk to over their pipes, one message a line:
// zanfo-pdf --mcp on the fixture editor, the node SDK reference, and the
// bare WebKitGTK round trip.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { freshEnvironment, HANG } from '../../tests/e2e/lib/harness.mjs';

const APP_ID = 'com.zanfo.pdf';

// A process whose stdout answers are keyed by `idOf(line)` (undefined: not
// an answer); `at(id)` resolves with {t, msg}, t in ms since the spawn.
export function linedProcess(cmd, args, env, idOf) {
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
      const answer = idOf(line);
      if (!answer || answer.id === undefined) continue;
      const v = { t: performance.now() - t0, msg: answer.msg };
      const waiter = waiters.get(answer.id);
      if (waiter) {
        waiters.delete(answer.id);
        waiter(v);
      } else seen.set(answer.id, v);
    }
  });
  const exited = new Promise((r) => child.on('exit', r));
  return {
    child,
    t0,
    write(text) {
      child.stdin.write(text + '\n');
    },
    send(msg) {
      child.stdin.write(JSON.stringify(msg) + '\n');
    },
    at(id, timeout = HANG) {
      if (seen.has(id)) {
        const v = seen.get(id);
        seen.delete(id);
        return Promise.resolve(v);
      }
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`${path.basename(cmd)}: no answer ${id}`)), timeout);
        waiters.set(id, (v) => {
          clearTimeout(timer);
          resolve(v);
        });
      });
    },
    async stop() {
      child.stdin.end();
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 20000);
      if (child.exitCode === null && child.signalCode === null) await exited;
      clearTimeout(t);
    }
  };
}

const jsonId = (line) => {
  try {
    const msg = JSON.parse(line);
    return { id: msg.id, msg };
  } catch {
    return undefined;
  }
};

export const rpcProcess = (cmd, args, env) => linedProcess(cmd, args, env, jsonId);

export const INIT = {
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } }
};
export const INITIALIZED = { jsonrpc: '2.0', method: 'notifications/initialized' };

// zanfo-pdf --mcp on the fixture editor at `origin`, with one small PDF in its
// root; `p.info(id)` is a pdf_info request on it.
export function startZanfo(zanfo, screen, origin) {
  const fresh = freshEnvironment({ ...screen, ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: origin });
  const docs = path.join(fresh.dirs.base, 'docs');
  fs.mkdirSync(docs);
  const doc = path.join(docs, 'doc.pdf');
  fs.writeFileSync(doc, '%PDF-1.4\n1 0 obj << /Type /Page >> endobj\n%%EOF\n');
  const settings = path.join(fresh.dirs.data, APP_ID, 'mcp', 'settings.json');
  fs.mkdirSync(path.dirname(settings), { recursive: true });
  fs.writeFileSync(settings, JSON.stringify({ enabled: true, folders: [] }));
  const p = rpcProcess(zanfo, ['--mcp', '--root', docs], fresh.env);
  p.fresh = fresh;
  p.info = (id) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'pdf_info', arguments: { path: doc } } });
  return p;
}

// Started, initialized and listed: the editor page is ready for calls.
export async function readyZanfo(zanfo, screen, origin) {
  const p = startZanfo(zanfo, screen, origin);
  p.send(INIT);
  await p.at(1);
  p.send(INITIALIZED);
  p.send({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
  await p.at(2);
  return p;
}

// Ends a started zanfo-pdf and removes its folders.
export async function stopZanfo(p) {
  await p.stop();
  try {
    p.fresh.cleanup();
  } catch {}
}
