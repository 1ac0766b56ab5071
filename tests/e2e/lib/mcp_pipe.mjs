// The MCP side of the whole-program tests: the official SDK client over the
// pipes of a program started by the harness, and small PDFs for the fixture
// editor.
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { ReadBuffer, serializeMessage } from '@modelcontextprotocol/sdk/shared/stdio.js';
import { startFixtureServer, startProgram, FIXTURE_EDITOR_DIR, HANG } from './harness.mjs';

// The application identifier of the default build (its data folder's name).
export const APP_ID = 'com.zanfo.pdf';

// The SDK client, whose requests wait HANG for their answer unless a test
// says otherwise (the SDK's own 60 s is a time a loaded machine exceeds).
export class TestClient extends Client {
  request(request, resultSchema, options) {
    return super.request(request, resultSchema, { timeout: HANG, ...options });
  }
}

// An MCP client transport over the pipes of a started program.
export class PipeTransport {
  constructor(program) {
    this.program = program;
    this.buffer = new ReadBuffer();
  }
  async start() {
    this.program.stdout.on('data', (chunk) => {
      this.buffer.append(chunk);
      for (;;) {
        let msg;
        try {
          msg = this.buffer.readMessage();
        } catch (e) {
          this.onerror?.(e);
          continue;
        }
        if (!msg) break;
        this.onmessage?.(msg);
      }
    });
    this.program.child.on('exit', () => this.onclose?.());
  }
  async send(message) {
    this.program.stdin.write(serializeMessage(message));
  }
  async close() {
    this.program.stdin.end();
  }
}

export { descendants, webProcesses } from './proc.mjs';

// The processes whose environment carries ZANFO_E2E_TAG=tag (a desktop
// program the MCP process started runs in a session of its own).
export function taggedProcesses(tag) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0').includes(`ZANFO_E2E_TAG=${tag}`))
        pids.push(Number(entry));
    } catch {}
  }
  return pids;
}

// Sends `signal` to each of `pids` that is still there.
export function signalAll(pids, signal = 'SIGKILL') {
  for (const pid of pids) {
    try {
      process.kill(pid, signal);
    } catch {}
  }
}

// A PDF of `pages` pages with a line of text, and bytes that are not UTF-8.
export function tinyPdf(pages, text) {
  const kids = Array.from({ length: pages }, (_, i) => `${i + 3} 0 R`).join(' ');
  let body = `%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [${kids}] /Count ${pages} >> endobj\n`;
  for (let i = 0; i < pages; i++) body += `${i + 3} 0 obj << /Type /Page /Parent 2 0 R >> endobj\n`;
  body += `BT (${text}) Tj ET\n%%EOF\n`;
  return Buffer.concat([Buffer.from(body, 'latin1'), Buffer.from([0xff, 0x00, 0x80, 0x0a])]);
}

export function fnv1a(bytes) {
  let h = 0x811c9dc5;
  for (const b of bytes) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h.toString(16).padStart(8, '0');
}

// The fixture editor's page: the fixture's options, the test's own code, the
// fixture, a report that it is there, then `after`.
export function mcpPageScript({ options, pageScript = '', after = '' } = {}) {
  const fixture = fs.readFileSync(path.join(FIXTURE_EDITOR_DIR, 'mcp_fixture.js'), 'utf8');
  const opts = options ? `window.zanfoMcpFixtureOptions = ${JSON.stringify(options)};\n` : '';
  return (
    opts +
    pageScript +
    fixture +
    "\nwindow.zanfoFixture.report('mcp', { host: !!window.__ZANFO_MCP_HOST__, editor: !!window.__ZANFO_MCP__ });\n" +
    after
  );
}

// Runs fn({server, program, client, docs, reopen, dropped}) against the
// program in MCP mode with the fixture editor: `docs` is its --root,
// `options` the fixture's options, `pageScript` / `after` page code before and
// after the fixture, `env` more of the program's environment. With `closed`,
// the editor's port drops every connection at once, so the loads fail
// (`dropped` resolves at the first); the test opens the editor there with
// reopen(). With `rootInDocs`, the program starts in `docs` with "--root .".
export async function withMcp(
  fn,
  { options, pageScript = '', after = '', closed = false, env = {}, rootInDocs = false } = {}
) {
  let server = await startFixtureServer();
  const script = mcpPageScript({ options, pageScript, after });
  server.setPageScript(script);
  let dropper = null;
  let dropped = null;
  if (closed) {
    await server.close();
    let first;
    dropped = new Promise((r) => (first = r));
    dropper = net.createServer((c) => {
      c.destroy();
      first();
    });
    dropper.listen(server.port, '127.0.0.1');
    await once(dropper, 'listening');
  }
  const reopen = async () => {
    await new Promise((r) => dropper.close(r));
    dropper = null;
    server = await startFixtureServer({ port: server.port });
    server.setPageScript(script);
    return server;
  };
  const docs = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'zanfo-e2e-docs-'));
  const program = await startProgram({
    args: ['--mcp', '--root', rootInDocs ? '.' : docs],
    env: { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin, ...env },
    cwd: rootInDocs ? docs : undefined
  });
  const settings = path.join(program.dirs.data, APP_ID, 'mcp', 'settings.json');
  fs.mkdirSync(path.dirname(settings), { recursive: true });
  fs.writeFileSync(settings, JSON.stringify({ enabled: true, folders: [] }, null, 2));
  const client = new TestClient({ name: 'e2e-client', version: '1.0.0' });
  try {
    await client.connect(new PipeTransport(program));
    await fn({ server, program, client, docs, reopen, dropped });
  } catch (e) {
    e.message += `\nstderr:\n${program.stderrLines.join('\n').slice(-4000)}\nreports:\n${JSON.stringify(server.reports).slice(0, 3000)}`;
    throw e;
  } finally {
    await program.stop();
    dropper?.close();
    await server.close();
    fs.rmSync(docs, { recursive: true, force: true });
  }
}
