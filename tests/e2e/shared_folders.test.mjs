// Folders another account of the machine prepared first, on the real program
// under Xvfb (the other account is user 65534, through setpriv): a settings
// folder of theirs, open to everyone, with planted links, is neither read
// nor written through; without XDG_RUNTIME_DIR the single instance and the
// live channel meet in a folder of the user's own, whatever was made in the
// shared temporary folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { TestClient } from './lib/mcp_pipe.mjs';
import { startFixtureServer, startProgram, waitFor, HANG, FIXTURE_EDITOR_DIR, ZANFO_BINARY } from './lib/harness.mjs';

const APP_ID = 'com.zanfo.pdf';
const OTHER = 65534;
const PDF = Buffer.from(
  '%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n' +
    '3 0 obj << /Type /Page /Parent 2 0 R >> endobj\n%%EOF\n',
  'latin1'
);
const text = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

// Why the other account cannot be played here, or null.
function noOtherAccount() {
  if (process.getuid() !== 0) return 'needs root to act as another account (setpriv)';
  try {
    execFileSync('setpriv', ['--reuid', String(OTHER), '--regid', String(OTHER), '--clear-groups', 'true']);
  } catch {
    return `setpriv cannot run as ${OTHER} here`;
  }
  return null;
}

// A shell script run as the other account.
function asOther(script) {
  execFileSync('setpriv', ['--reuid', String(OTHER), '--regid', String(OTHER), '--clear-groups', 'sh', '-c', script]);
}

let server;
before(async () => {
  server = await startFixtureServer();
  server.setPageScript(fs.readFileSync(path.join(FIXTURE_EDITOR_DIR, 'live_fixture.js'), 'utf8'));
});
after(async () => {
  await server?.close();
});

const documentShown = (p) => (r) => r.kind === 'live-document' && r.data.path === p;

function mcpClient(program, env = {}) {
  const transport = new StdioClientTransport({
    command: ZANFO_BINARY,
    args: ['--mcp'],
    env: { ...program.env, DISPLAY: program.display, XAUTHORITY: program.xauthority, ...env },
    stderr: 'pipe'
  });
  const out = { stderr: '', client: new TestClient({ name: 'e2e-shared', version: '1.0.0' }, { capabilities: {} }) };
  transport.stderr?.on('data', (d) => (out.stderr += d));
  out.connect = () => out.client.connect(transport);
  return out;
}

test('a settings folder of another account, open to all, is neither read nor written through', { timeout: 300000 }, async (t) => {
  const why = noOtherAccount();
  if (why) return t.skip(why);
  server.reports.length = 0;
  // A data folder everyone may write in, where the other account made ours first.
  const shared = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-shared-data-'));
  fs.chmodSync(shared, 0o1777);
  const theirs = path.join(shared, APP_ID);
  const victims = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-victims-'));
  const victim = path.join(victims, 'notes.txt');
  fs.writeFileSync(victim, 'keep');
  try {
    asOther(`mkdir -m 777 ${theirs} ${theirs}/mcp && chmod 777 ${theirs} && ln -s ${victim} ${theirs}/recenti.json && ` +
      `ln -s ${victim} ${theirs}/impostazioni.json && printf '{"enabled": true, "folders": ["/"]}' > ${theirs}/mcp/settings.json`);
    const planted = fs.readdirSync(theirs).sort();
    const program = await startProgram({
      args: [path.join(victims, 'report.pdf')],
      env: { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin, XDG_DATA_HOME: shared },
      whatsNew: true,
      prepare: () => fs.writeFileSync(path.join(victims, 'report.pdf'), PDF)
    });
    const mcp = mcpClient(program);
    try {
      // The document opens (and is recorded as recent) without the folder.
      await server.waitForReport(documentShown(path.join(victims, 'report.pdf')));
      await program.waitForStderr(/cartella delle impostazioni .* non usata/);
      assert.equal(program.stderrLines.filter((l) => /cartella delle impostazioni/.test(l)).length, 1, 'said once');

      // The assistant's settings there are not read: its calls say why.
      await mcp.connect();
      const refused = await mcp.client.callTool({ name: 'pdf_info', arguments: { path: path.join(victims, 'report.pdf') } });
      assert.equal(refused.isError, true);
      assert.match(text(refused), /^Zanfo MCP does not use its settings folder .*com\.zanfo\.pdf/);
    } finally {
      await mcp.client.close().catch(() => {});
      await program.stop();
    }
    assert.equal(fs.readFileSync(victim, 'utf8'), 'keep', 'nothing written through the links');
    assert.deepEqual(fs.readdirSync(theirs).sort(), planted, 'nothing added to their folder');
    for (const name of fs.readdirSync(theirs)) assert.equal(fs.lstatSync(path.join(theirs, name)).uid, OTHER, name);
  } finally {
    fs.rmSync(shared, { recursive: true, force: true });
    fs.rmSync(victims, { recursive: true, force: true });
  }
});

test('without XDG_RUNTIME_DIR, folders another account made in the temporary folder stop neither the single instance nor pdf_show', { timeout: 400000 }, async (t) => {
  const why = noOtherAccount();
  if (why) return t.skip(why);
  server.reports.length = 0;
  const uid = process.getuid();
  const program = await startProgram({
    env: { ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin, XDG_RUNTIME_DIR: undefined },
    prepare: (dirs) => {
      // The temporary folder is shared, as /tmp is; the other account makes
      // the folders the program once fell back to there.
      fs.chmodSync(dirs.base, 0o711);
      fs.chmodSync(dirs.tmp, 0o1777);
      asOther(`mkdir -m 700 ${dirs.tmp}/${APP_ID}-${uid} ${dirs.tmp}/zanfo-pdf-${uid} && mkdir -m 777 ${dirs.tmp}/zanfo-${uid}`);
    }
  });
  const mcp = mcpClient(program);
  try {
    await server.waitForReport((r) => r.kind === 'loaded');
    const own = path.join(program.dirs.state, 'zanfo-pdf-runtime');
    assert.equal(fs.statSync(own).mode & 0o777, 0o700);
    assert.equal(fs.statSync(path.join(own, `${APP_ID}.sock`)).mode & 0o777, 0o600);

    // A later launch hands its document to the running program and ends.
    const files = path.join(program.dirs.base, 'files');
    fs.mkdirSync(files);
    const later = path.join(files, 'later.pdf');
    fs.writeFileSync(later, PDF);
    const second = await new Promise((resolve, reject) => {
      const child = spawn(ZANFO_BINARY, [later], {
        env: { ...program.env, DISPLAY: program.display, XAUTHORITY: program.xauthority },
        stdio: ['ignore', 'ignore', 'pipe']
      });
      let stderr = '';
      child.stderr.on('data', (b) => (stderr += b));
      const timer = setTimeout(() => child.kill('SIGKILL'), HANG);
      child.on('error', reject);
      child.on('exit', (code) => {
        clearTimeout(timer);
        resolve({ code, stderr });
      });
    });
    assert.equal(second.code, 0, second.stderr);
    await server.waitForReport(documentShown(later));

    // The assistant's session finds the running program: pdf_show opens the
    // working copy in one of its windows.
    const settings = path.join(program.dirs.data, APP_ID, 'mcp', 'settings.json');
    fs.mkdirSync(path.dirname(settings), { recursive: true });
    fs.writeFileSync(settings, JSON.stringify({ enabled: true, folders: [files] }, null, 2));
    const doc = path.join(files, 'shown.pdf');
    fs.writeFileSync(doc, PDF);
    await mcp.connect();
    const shown = await mcp.client.callTool({ name: 'pdf_show', arguments: { path: doc } }, undefined, { timeout: 200000 });
    assert.equal(shown.isError, false, `${text(shown)}\n${mcp.stderr.slice(-2000)}`);
    const copy = path.join(files, 'shown (Zanfo).pdf');
    await server.waitForReport(documentShown(copy));
    // One desktop program all along: the session started none of its own.
    assert.equal(fs.readdirSync(own).filter((n) => n.startsWith('zanfo-mcp-')).length, 1);
    // What the other account made is as it was: empty, theirs.
    for (const name of [`${APP_ID}-${uid}`, `zanfo-pdf-${uid}`, `zanfo-${uid}`]) {
      const dir = path.join(program.dirs.tmp, name);
      assert.equal(fs.lstatSync(dir).uid, OTHER, name);
      assert.deepEqual(fs.readdirSync(dir), [], name);
    }
  } finally {
    await mcp.client.close().catch(() => {});
    await program.stop();
  }
});
