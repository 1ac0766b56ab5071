// Paths against a local process racing the server: a middle folder swapped
// for a link out of the root while the fixture editor holds the operation,
// the end of the process while a large output is being written, and what
// becomes of an output written into its folder before the call ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withMcp, tinyPdf, webProcesses, APP_ID } from './lib/mcp_pipe.mjs';
import { waitFor } from './lib/harness.mjs';

const ROUNDS = 50;

test('a middle folder swapped for a link out of the root during a call never escapes', { timeout: 300000 }, async (t) => {
  await withMcp(
    async ({ server, client, docs }) => {
      const outside = fs.mkdtempSync(path.join(path.dirname(docs), 'zanfo-e2e-outside-'));
      t.after(() => fs.rmSync(outside, { recursive: true, force: true }));
      const sub = path.join(docs, 'sub');
      fs.mkdirSync(sub);
      fs.writeFileSync(path.join(sub, 'x.pdf'), tinyPdf(3, 'inside'));
      fs.writeFileSync(path.join(outside, 'x.pdf'), tinyPdf(7, 'outside'));
      fs.writeFileSync(path.join(docs, 'in.pdf'), tinyPdf(1, 'in'));

      const cases = [
        {
          what: 'read',
          op: 'info',
          call: () => ({ name: 'pdf_info', arguments: { path: path.join(sub, 'x.pdf') } }),
          check: (r) => assert.match(r.content[0].text, /^3 pages\./, JSON.stringify(r))
        },
        {
          what: 'write',
          op: 'renderPage',
          call: (i) => ({
            name: 'pdf_render_page',
            arguments: { path: path.join(docs, 'in.pdf'), page: 1, output_path: path.join(sub, `out-${i}.png`) }
          }),
          check: (r, i, moved) => {
            // The folder checked is no longer where its path leads: nothing is written anywhere.
            assert.equal(r.isError, true, JSON.stringify(r));
            assert.match(r.content[0].text, /its folder was moved or replaced during the call/);
            assert.ok(!fs.existsSync(path.join(moved, `out-${i}.png`)), 'not left in the moved folder');
          }
        }
      ];
      for (const c of cases) {
        let escapes = 0;
        for (let i = 0; i < ROUNDS; i++) {
          const hold = server.hold(c.op, 'start');
          const answer = client.callTool(c.call(i));
          await hold.reached;
          // The checked folder moves away; a link out takes its name.
          const moved = path.join(docs, `sub.${c.what}.${i}`);
          fs.renameSync(sub, moved);
          fs.symlinkSync(outside, sub);
          hold.release();
          const r = await answer;
          if (/7 pages/.test(r.content?.[0]?.text ?? '') || fs.readdirSync(outside).some((f) => f !== 'x.pdf')) escapes++;
          c.check(r, i, moved);
          fs.unlinkSync(sub);
          fs.renameSync(moved, sub);
        }
        assert.equal(escapes, 0, `${c.what}: escapes in ${ROUNDS} swaps`);
      }
      assert.deepEqual(fs.readdirSync(outside), ['x.pdf']);
    },
    { options: { hold: true } }
  );
});

test('SIGTERM while a large output is written leaves no temporary file', { timeout: 180000 }, async (t) => {
  const size = 24 << 20;
  await withMcp(
    async ({ server, program, client, docs }) => {
      fs.writeFileSync(path.join(docs, 'in.pdf'), tinyPdf(1, 'in'));
      const target = path.join(docs, 'big.png');
      let seenTemporary = false;
      // The end comes as soon as the output's file is open: an unnamed one
      // (O_TMPFILE, seen in /proc as "#inode (deleted)") or a named temporary.
      const writing = () => {
        const fds = `/proc/${program.pid}/fd`;
        try {
          for (const fd of fs.readdirSync(fds)) {
            const to = fs.readlinkSync(`${fds}/${fd}`);
            if (to.startsWith(docs + '/') && (to.startsWith(docs + '/#') || to.endsWith('.tmp'))) return true;
          }
        } catch {}
        return false;
      };
      const watcher = setInterval(() => {
        if (!seenTemporary && writing()) {
          seenTemporary = true;
          process.kill(program.pid, 'SIGTERM');
        }
      }, 2);
      t.after(() => clearInterval(watcher));
      let answer = null;
      client
        .callTool({ name: 'pdf_render_page', arguments: { path: path.join(docs, 'in.pdf'), page: 1, output_path: target } })
        .then((r) => (answer = r), () => {});
      const exit = await program.waitForExit();
      if (!program.stdout.readableEnded) await new Promise((r) => program.stdout.once('end', r));
      await new Promise((r) => setImmediate(r));
      assert.ok(seenTemporary, 'the write had started');
      assert.equal(exit.signal, null, JSON.stringify(exit));
      const left = fs.readdirSync(docs);
      assert.deepEqual(left.filter((f) => f.endsWith('.tmp')), [], left.join(', '));
      // The answer tells what is there: the whole file, or nothing.
      assert.ok(answer, 'the call was answered');
      if (answer.isError) {
        assert.equal(answer.content[0].text, 'The MCP server is shutting down; nothing was written.');
        assert.ok(!fs.existsSync(target));
      } else {
        assert.equal(answer.content[0].text.split('\n')[1], `Created ${target} (24.0 MB).`);
        assert.equal(fs.statSync(target).size, size);
      }
      const trace = fs.readFileSync(path.join(program.dirs.data, APP_ID, 'mcp', 'trace.jsonl'), 'utf8').trim().split('\n');
      assert.deepEqual(JSON.parse(trace.at(-1)).event, 'end');
    },
    { options: { renderBytes: size } }
  );
});

test('"--root ." authorizes the folder the server was started in', { timeout: 180000 }, async (t) => {
  await withMcp(
    async ({ client, docs }) => {
      const beside = fs.mkdtempSync(path.join(path.dirname(docs), 'zanfo-e2e-beside-'));
      t.after(() => fs.rmSync(beside, { recursive: true, force: true }));
      fs.writeFileSync(path.join(beside, 'x.pdf'), tinyPdf(1, 'beside'));
      fs.writeFileSync(path.join(docs, 'here.pdf'), tinyPdf(2, 'here'));
      const inside = await client.callTool({ name: 'pdf_info', arguments: { path: path.join(docs, 'here.pdf') } });
      assert.notEqual(inside.isError, true, JSON.stringify(inside));
      assert.match(inside.content[0].text, /^2 pages\./);
      const outside = await client.callTool({ name: 'pdf_info', arguments: { path: path.join(beside, 'x.pdf') } });
      assert.equal(outside.isError, true);
      assert.match(outside.content[0].text, /denied/);
    },
    { rootInDocs: true }
  );
});

test('a merge written into its folder as it comes is named only when the call succeeds and its checks pass', { timeout: 300000 }, async (t) => {
  await withMcp(
    async ({ server, program, client, docs }) => {
      const outside = fs.mkdtempSync(path.join(path.dirname(docs), 'zanfo-e2e-outside-'));
      t.after(() => fs.rmSync(outside, { recursive: true, force: true }));
      const a = path.join(docs, 'a.pdf');
      const b = path.join(docs, 'b.pdf');
      fs.writeFileSync(a, tinyPdf(2, 'a'));
      fs.writeFileSync(b, tinyPdf(3, 'b'));
      const merged = Buffer.concat([fs.readFileSync(a), fs.readFileSync(b)]);
      const sub = path.join(docs, 'sub');
      fs.mkdirSync(sub);
      // The output's unnamed file, open in the session ("#inode (deleted)").
      const unnamedIn = (folder) => {
        const fds = `/proc/${program.pid}/fd`;
        return fs.readdirSync(fds).some((fd) => {
          try {
            return fs.readlinkSync(`${fds}/${fd}`).startsWith(folder + '/#');
          } catch {
            return false;
          }
        });
      };
      const text = (r) => r.content?.[0]?.text ?? '';
      const moved = path.join(docs, 'sub.moved');
      const cases = [
        { what: 'the call succeeds', kept: ['out-0.pdf'], check: (r, out) => assert.deepEqual(fs.readFileSync(out), merged) },
        {
          what: 'a file took the name meanwhile',
          meanwhile: (out) => fs.writeFileSync(out, 'theirs'),
          kept: ['out-1.pdf'],
          check: (r, out) => {
            assert.equal(text(r), `output_path "${out}" already exists. Choose another name, or pass overwrite: true to replace it.`);
            assert.equal(fs.readFileSync(out, 'utf8'), 'theirs');
          }
        },
        {
          what: 'the folder was moved',
          meanwhile: () => {
            fs.renameSync(sub, moved);
            fs.symlinkSync(outside, sub);
          },
          after: () => {
            assert.deepEqual(fs.readdirSync(outside), []);
            fs.unlinkSync(sub);
            fs.renameSync(moved, sub);
          },
          kept: [],
          check: (r) => assert.match(text(r), /its folder was moved or replaced during the call, so nothing was written\.$/)
        },
        { what: 'the call is cancelled', cancel: true, kept: [] },
        {
          what: 'the page process ends',
          meanwhile: () => {
            for (const pid of webProcesses(program.pid)) process.kill(pid, 'SIGKILL');
          },
          kept: [],
          check: (r) => assert.match(text(r), /stopped unexpectedly and is being loaded again/)
        }
      ];
      let i = 0;
      for (const c of cases) {
        const out = path.join(sub, `out-${i++}.pdf`);
        const hold = server.hold('merge', 'end');
        const abort = new AbortController();
        const call = client.callTool(
          { name: 'pdf_merge', arguments: { inputs: [{ path: a }, { path: b }], output_path: out } },
          undefined,
          { signal: abort.signal }
        );
        call.catch(() => {});
        // Held once its output is written: the bytes are in the folder, unnamed.
        await hold.reached;
        assert.ok(unnamedIn(sub), c.what);
        assert.deepEqual(fs.readdirSync(sub), [], c.what);
        c.meanwhile?.(out);
        if (c.cancel) {
          abort.abort();
          await assert.rejects(call);
        }
        hold.release();
        if (!c.cancel) {
          const r = await call;
          c.check(r, out);
          if (c.kept.length === 0) assert.equal(r.isError, true, c.what);
        }
        c.after?.();
        await waitFor(() => !unnamedIn(sub), { what: `the unnamed file let go (${c.what})` });
        assert.deepEqual(fs.readdirSync(sub).filter((f) => f.startsWith('out-')), c.kept, c.what);
        fs.rmSync(out, { force: true });
      }
      // A session killed meanwhile leaves no file either.
      const out = path.join(sub, 'out-killed.pdf');
      const hold = server.hold('merge', 'end');
      client.callTool({ name: 'pdf_merge', arguments: { inputs: [{ path: a }, { path: b }], output_path: out } }).catch(() => {});
      await hold.reached;
      assert.ok(unnamedIn(sub));
      process.kill(program.pid, 'SIGKILL');
      await program.waitForExit();
      hold.release();
      assert.deepEqual(fs.readdirSync(sub), []);
    },
    { options: { hold: true } }
  );
});
