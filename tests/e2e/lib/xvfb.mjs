// An Xvfb screen of its own for a test or a benchmark: the server picks a
// free display number itself and writes it on a pipe (-displayfd), so nothing
// guesses a number; clients get in with the cookie of an authority file of
// its own. The shell scripts have the same start in scripts/lib/xvfb.sh.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// An authority file of one entry: `cookie` for any display of any host
// (family "wild"). The server loads the cookie whatever the entry's display,
// and clients take the entry for any display, so the file can be written
// before the number is known.
export function writeAuthority(file, cookie = crypto.randomBytes(16)) {
  const field = (bytes) => {
    const len = Buffer.alloc(2);
    len.writeUInt16BE(bytes.length);
    return Buffer.concat([len, bytes]);
  };
  const entry = Buffer.concat([
    Buffer.from([0xff, 0xff]),
    field(Buffer.alloc(0)),
    field(Buffer.alloc(0)),
    field(Buffer.from('MIT-MAGIC-COOKIE-1')),
    field(cookie)
  ]);
  fs.writeFileSync(file, entry, { mode: 0o600 });
  return file;
}

// Starts Xvfb and resolves once it takes connections:
// {display, xauthority, proc, env: {DISPLAY, XAUTHORITY}, stop()}.
// `dir` holds the authority file (a private folder of the caller's; without
// one, a folder of its own that stop() removes). `timeout` only bounds a hang.
export async function startXvfb({ dir = null, screen = '1280x800x24', timeout = 120000, who = 'Xvfb' } = {}) {
  const own = dir ? null : fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-xvfb-'));
  const xauthority = writeAuthority(path.join(dir || own, 'Xauthority'));
  // -noreset: the server keeps its state when its last client goes, so a
  // client coming just then is not turned away by a reset under way.
  const proc = spawn('Xvfb', ['-displayfd', '3', '-auth', xauthority, '-nolisten', 'tcp', '-noreset', '-screen', '0', screen], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe']
  });
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => (stderr = (stderr + d).slice(-4000)));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const removeOwn = () => own && fs.rmSync(own, { recursive: true, force: true });

  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      let timer;
      const late = new Promise((r) => (timer = setTimeout(() => r('late'), 10000)));
      if ((await Promise.race([exited, late])) === 'late') {
        proc.kill('SIGKILL');
        await exited;
      }
      clearTimeout(timer);
    }
    removeOwn();
  };

  let number;
  try {
    number = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error(`${who}: Xvfb gave no display number in ${timeout} ms\n${stderr}`)), timeout);
      proc.stdio[3].setEncoding('utf8');
      proc.stdio[3].on('data', (d) => {
        text += d;
        const m = /^(\d+)\n/.exec(text);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      proc.on('error', (e) => {
        clearTimeout(timer);
        reject(new Error(`${who}: Xvfb could not be started: ${e.message}`));
      });
      exited.then((e) => {
        clearTimeout(timer);
        reject(new Error(`${who}: Xvfb ended before it took connections (${JSON.stringify(e)})\n${stderr}`));
      });
    });
  } catch (e) {
    await stop();
    throw e;
  }
  proc.stdio[3].destroy();
  const display = `:${number}`;
  return { display, xauthority, proc, env: { DISPLAY: display, XAUTHORITY: xauthority }, stop, exited };
}
