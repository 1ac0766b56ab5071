// The MCP server under the web engine's deaths: its page processes killed
// during a call, while idle and while their replacement starts, and the
// engine process itself killed. The server never ends, every call gets an
// answer and the next call works. ZANFO_E2E_DEATHS sets how many times each
// row runs (2 by default; 10 gives the full table).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withMcp, tinyPdf, descendants, webProcesses, signalAll } from './lib/mcp_pipe.mjs';
import { waitFor } from './lib/harness.mjs';

const REPEAT = Number(process.env.ZANFO_E2E_DEATHS || 2);

const engineProcess = (pid) => descendants(pid).find((p) => p.cmdline.includes('--mcp-engine'))?.pid;

// The page reads getText's input, then holds the call for a while, so that
// a call it began on is in flight when its process dies; info answers at once.
const HOLD_TEXT = `
(function () {
  var ops = window.__ZANFO_MCP__;
  var run = ops.getText;
  ops.getText = async function (args, io) {
    await io.readInput(args.input);
    window.zanfoFixture.report('held', null);
    return new Promise(function (r) { setTimeout(r, 4000); }).then(function () { return run(args, io); });
  };
})();
`;

test('the server outlives every end of the web engine', { timeout: 570000 }, async () => {
  await withMcp(
    async ({ server, program, client, docs }) => {
      await server.waitForReport((r) => r.kind === 'mcp');
      const a = path.join(docs, 'a.pdf');
      fs.writeFileSync(a, tinyPdf(2, 'x'));
      const info = () => client.callTool({ name: 'pdf_info', arguments: { path: a } }, undefined, { timeout: 200000 });
      const works = async (what) => {
        const r = await info();
        assert.notEqual(r.isError, true, `${what}: ${JSON.stringify(r)}`);
        assert.match(r.content[0].text, /^2 pages\./, what);
      };
      const alive = (what) => assert.equal(program.child.exitCode, null, `${what}: the server ended`);
      await works('first call');
      const session = program.pid;

      for (let round = 0; round < REPEAT; round++) {
        // During a call: that call is answered, at once.
        const t0 = Date.now();
        const held = client.callTool({ name: 'pdf_get_text', arguments: { path: a } }, undefined, { timeout: 200000 });
        await server.waitForReport((r) => r.kind === 'held' && r.time >= t0);
        signalAll(webProcesses(session));
        const failed = await held;
        assert.equal(failed.isError, true, JSON.stringify(failed));
        alive('a death during a call');
        await works(`round ${round}: after a death during a call`);

        // While idle: the next call waits for the page to load again.
        signalAll(webProcesses(session));
        await works(`round ${round}: after a death while idle`);
        alive('a death while idle');

        // The replacement killed while it starts, 0 to 1.5 s after it appears.
        for (const delay of [0, 200, 500, 1500]) {
          const before = new Set(webProcesses(session));
          signalAll(before);
          const replacement = await waitFor(
            () => webProcesses(session).find((pid) => !before.has(pid)),
            { interval: 5, what: 'a new web process' }
          );
          await new Promise((r) => setTimeout(r, delay));
          signalAll([replacement]);
          // Every call gets an answer; the one after it works.
          const answered = await info();
          assert.ok(answered.content?.length > 0, JSON.stringify(answered));
          alive(`a replacement killed after ${delay} ms`);
          await works(`round ${round}: after a replacement killed after ${delay} ms`);
        }

        // The engine process itself, during a call and while idle.
        const t1 = Date.now();
        const held2 = client.callTool({ name: 'pdf_get_text', arguments: { path: a } }, undefined, { timeout: 200000 });
        await server.waitForReport((r) => r.kind === 'held' && r.time >= t1);
        const engine = engineProcess(session);
        assert.ok(engine, 'no engine process');
        signalAll([engine]);
        const lost = await held2;
        assert.equal(lost.isError, true, JSON.stringify(lost));
        await works(`round ${round}: after the engine's death during a call`);
        signalAll([engineProcess(session)]);
        await works(`round ${round}: after the engine's death while idle`);
        alive('the engine killed');
      }
      assert.equal(program.pid, session);
      // The end of input still ends the server with code 0.
      program.stdin.end();
      assert.deepEqual(await program.waitForExit(), { code: 0, signal: null });
    },
    { after: HOLD_TEXT }
  );
});
