// The page-command script the shell evaluates delivers the id unchanged.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { JSDOM } from 'jsdom';

const emitter = join(dirname(process.env.ZANFO_BINARY ?? ''), 'tests', 'lib_page_commands_test');

function scriptsFor(ids) {
  const dir = mkdtempSync(join(tmpdir(), 'zanfo-js-'));
  try {
    const idsPath = join(dir, 'ids.json');
    const outPath = join(dir, 'scripts.json');
    writeFileSync(idsPath, JSON.stringify(ids));
    const r = spawnSync(emitter, ['--gtest_filter=PageCommandScripts.Emit'], {
      env: { ...process.env, HOME: dir, ZANFO_PAGE_COMMAND_IDS: idsPath, ZANFO_PAGE_COMMAND_OUT: outPath },
      encoding: 'utf8',
    });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    return JSON.parse(readFileSync(outPath, 'utf8'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('ids arrive on the page unchanged', () => {
  assert.ok(existsSync(emitter), `missing ${emitter}`);
  const ids = [
    'view.fitWidth',
    'say "hi"',
    'back\\slash',
    'line\nfeed',
    'tab\tcr\r',
    'sep\u2028par\u2029',
    'e\u0301 combining',
    'nul\u0000' + '1 then a digit',
    "single ' quote",
    'ctl\u0001\u007f\u0085',
    'emoji \u{1F600} and \u00a0',
  ];
  const scripts = scriptsFor(ids);
  assert.equal(scripts.length, ids.length);
  for (let i = 0; i < ids.length; i += 1) {
    const script = scripts[i];
    assert.ok(!/[\n\r\u2028\u2029]/.test(script), `one line: ${JSON.stringify(script)}`);
    const dom = new JSDOM('<!doctype html><body></body>', { runScripts: 'outside-only' });
    const seen = [];
    dom.window.addEventListener('zanfo-desktop-command', (ev) => seen.push(ev.detail));
    // Strict mode: a legacy octal escape would be a syntax error here.
    dom.window.eval('"use strict";' + script);
    assert.deepEqual(seen, [ids[i]]);
    dom.window.close();
  }
});
