// The entries written into the assistant clients' configuration files start
// the MCP server: for each client, the command and arguments are read back
// from the written file (Codex's as TOML) and run by the official MCP SDK
// client, which initializes a session with the real program against the
// fixture editor. The program is reached through a folder whose name needs
// escaping in JSON and TOML alike.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { TestClient } from './lib/mcp_pipe.mjs';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startFixtureServer, freshEnvironment, startXvfb, ZANFO_BINARY } from './lib/harness.mjs';

const TOOL = path.join(path.dirname(process.env.ZANFO_APP_PAGE || path.join(path.dirname(ZANFO_BINARY), 'tests/x')), 'zanfo_client_config');

function writtenEntry(client, fresh) {
  if (client === 'codex') {
    return JSON.parse(execFileSync(TOOL, ['codex-entry'], { env: fresh.env, encoding: 'utf8' }));
  }
  const file = client === 'claude'
    ? path.join(fresh.dirs.config, 'Claude', 'claude_veverid_config.json')
    : path.join(fresh.dirs.home, '.gemini', 'settings.json');
  const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  return doc.mcpServers['zanfo-pdf-locale'];
}

test('each written entry starts a server that answers initialize', async (t) => {
  const server = await startFixtureServer();
  const fresh = freshEnvironment({ ZANFO_EDITOR: 'dev', ZANFO_EDITOR_DEV_ORIGIN: server.origin });
  t.after(async () => {
    await server.close();
    fresh.cleanup();
  });
  fs.mkdirSync(path.join(fresh.dirs.config, 'Claude'), { recursive: true });
  fs.mkdirSync(path.join(fresh.dirs.home, '.codex'), { recursive: true });
  fs.mkdirSync(path.join(fresh.dirs.home, '.gemini'), { recursive: true });
  const folder = path.join(fresh.dirs.base, 'Programmi "Zanfo" \\ prova');
  fs.mkdirSync(folder);
  const command = path.join(folder, 'zanfo-pdf');
  fs.symlinkSync(ZANFO_BINARY, command);

  for (const client of ['claude', 'codex', 'gemini']) {
    execFileSync(TOOL, ['connect', client, command], { env: fresh.env });
    const entry = writtenEntry(client, fresh);
    assert.equal(entry.command, command, client);
    assert.deepEqual(entry.args, ['--mcp'], client);

    const x = await startXvfb({ dir: fresh.dirs.base });
    const transport = new StdioClientTransport({
      command: entry.command,
      args: entry.args,
      env: { ...fresh.env, ...x.env },
      stderr: 'pipe'
    });
    let stderr = '';
    transport.stderr?.on('data', (d) => (stderr += d));
    const sdk = new TestClient({ name: `e2e-${client}`, version: '1.0.0' }, { capabilities: {} });
    try {
      await sdk.connect(transport);
      assert.equal(sdk.getServerVersion()?.name.length > 0, true, `${client}: ${stderr}`);
      assert.ok(sdk.getServerCapabilities()?.tools, `${client}: ${stderr}`);
    } finally {
      await sdk.close();
      await x.stop();
    }
  }
});
