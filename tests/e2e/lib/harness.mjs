// Harness of the whole-program tests: the program under Xvfb in a fresh HOME,
// and a loopback fixture server for the editor page.
//
// startFixtureServer({ root?, host?, port?, tls? }) -> server
//   Serves the folder `root` (default tests/fixtures/editor) on 127.0.0.1 at a
//   random port; over https when `tls` is {key, cert} (PEM texts). "/editor" and "/editor/*" answer index.html; "/__page.js"
//   answers the page code a test set with server.setPageScript(text) or
//   server.usePageScript('mcp_x.js') (a file of the folder); POST "/__report"
//   records its JSON body. Every answer allows any origin (CORS).
//   server.origin           "http://127.0.0.1:PORT" (https: with `tls`)
//   server.tlsErrors        with `tls`: the handshakes that failed, as
//                           {code, message} (e.g. a client refusing the certificate)
//   server.url(path)        origin + path
//   server.reports          the recorded bodies, in order
//   server.requests         [{method, path, target, host, headers}] of every request;
//                           `target` is the request line's (absolute when the
//                           server is used as a proxy, which it can be)
//   server.waitForReport(pred, {timeout}) -> the first report pred accepts
//   server.hold(op, stage = 'start') -> {reached, release()}: the next GET
//                           "/__hold?op=OP&stage=STAGE" of the page is kept open
//                           until release(); `reached` resolves when it came.
//                           mcp_fixture.js asks before ('start') and after
//                           ('end') each operation when its options hold: true.
//   server.close()
//   The fixture page (index.html + fixture.js) reports {kind: "loaded", data:
//   {hasIpc, hasApp, userAgent, visibility, inFrame}, href, time} at start and
//   offers window.zanfoFixture.{report(kind, data), call(cmd, args, options),
//   log(text), setStatus(text)} to the page code.
//
// startProgram({ args?, env?, binary?, screen?, whatsNew?, prepare?, cwd? }) -> program
//   Starts the program (default $ZANFO_BINARY, the zanfo-pdf under test) on an
//   Xvfb screen of its own (see xvfb.mjs), with a fresh HOME, XDG folders,
//   TMPDIR and runtime folder, and the environment a fresh machine needs for
//   GTK and WebKit there. Unless `whatsNew`, the news of the version count
//   as seen: no About window opens by itself 2.5 s after the first editor
//   window, in the middle of what a test counts or pictures. prepare(dirs),
//   when given, runs (and is awaited) before the start; `cwd` is the folder
//   the program starts in.
//   program.stdin / program.stdout      the child's pipes (stdout as a stream)
//   program.stderrLines, stdoutLines    what it wrote so far, by line
//   program.waitForStderr(re, {timeout}) -> the first matching line
//   program.waitForExit({timeout})       -> {code, signal}
//   program.display, program.xauthority, program.pid (of the program itself)
//   program.home                          its HOME
//   program.screenshot(pngPath)           scripts/screenshot on its screen
//   program.viewableWindows()             top-level windows mapped on its screen
//                                         ({id, x, y, width, height, name})
//   program.stop()                        ends it and its Xvfb, removes its folders;
//                                         rejects (OUTSIDE_NAME) when the program
//                                         asked for a name that is not a loopback
//                                         name since its start
//
// freshEnvironment(extra) -> {env, dirs, cleanup()}: the environment of a
//   start; the editor, the release file and the support service are on
//   UNREACHABLE_ORIGIN unless `extra` says otherwise.
//
// In an isolated suite (run through ./isolated, as ctest does) the names the
// programs ask go to a name server of the harness: checkNames(since) throws
// for names asked, waitForName(pred) resolves with the next one, and a name
// no program.stop() took fails the running test.
//
// Waits take HANG (120 s) unless a test says otherwise: a bound for a hang,
// never a measure of how long the program may take.
//
// startProbe({ root? }) -> probe: the GTK backend's probe program (see
//   gtk_probe.cpp) under the same conditions, plus
//   probe.send(op) -> its "done" event; probe.events; probe.waitForEvent(pred, {timeout})
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { afterEach } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startResolver } from './resolver.mjs';
import { startXvfb } from './xvfb.mjs';

export { startXvfb };

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.ZANFO_SOURCE_DIR || path.resolve(here, '../../..');
export const FIXTURE_EDITOR_DIR = path.join(SOURCE_DIR, 'tests/fixtures/editor');
// ZANFO_BUILD_DIR (relative to the checkout) as the benches take it.
export const ZANFO_BINARY =
  process.env.ZANFO_BINARY || path.join(path.resolve(SOURCE_DIR, process.env.ZANFO_BUILD_DIR || 'build'), 'zanfo-pdf');
export const PROBE_BINARY =
  process.env.ZANFO_GTK_PROBE || path.join(path.dirname(ZANFO_BINARY), 'tests/zanfo_gtk_probe');
export const SCREENSHOT_SCRIPT = path.join(SOURCE_DIR, 'scripts/screenshot');
// Preloaded (LD_PRELOAD), an exit handler that aborts the process when it
// runs beside other threads (see exit_witness.cpp).
export const EXIT_WITNESS =
  process.env.ZANFO_EXIT_WITNESS || path.join(path.dirname(ZANFO_BINARY), 'tests/libzanfo_exit_witness.so');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.pdf': 'application/pdf',
  '.png': 'image/png',
  '.svg': 'image/svg+xml'
};

// How long a wait for the program may take: far above any expected time, it
// only bounds a hang.
export const HANG = 120000;

// What the program contacts unless a test says otherwise: a loopback port
// nothing listens on, for the editor, the release file and the support
// service alike.
export const UNREACHABLE_ORIGIN = 'http://127.0.0.1:4';
const LOOPBACK_ENV = {
  ZANFO_EDITOR: 'dev',
  ZANFO_EDITOR_DEV_ORIGIN: UNREACHABLE_ORIGIN,
  ZANFO_UPDATE_TEST: '1',
  ZANFO_UPDATE_URL: `${UNREACHABLE_ORIGIN}/last_linux.txt`,
  ZANFO_SUPPORT_URL: UNREACHABLE_ORIGIN
};

// The suite's name server when it runs isolated (./isolated): every name a
// program asks that is not a loopback name fails a test, the program's own
// (program.stop()) or else the running one.
export const OUTSIDE_NAME = 'the program tried to resolve a name that is not a loopback name';
const resolver = await (async () => {
  if (process.env.ZANFO_E2E_NETNS === undefined)
    console.error('e2e: not run through tests/e2e/lib/isolated: no network namespace, names asked are not checked');
  const host = process.env.ZANFO_E2E_RESOLVER;
  if (!host) return null;
  try {
    return await startResolver(host);
  } catch (e) {
    console.error(`e2e: no name server on ${host}:53 (${e.message}); names asked are not checked`);
    return null;
  }
})();
let namesClaimed = 0;
export const namesChecked = () => resolver !== null;

// Throws when names were asked since `since` (ms) that no check took yet.
export function checkNames(since = 0) {
  if (!resolver) return;
  const fresh = resolver.queries.slice(namesClaimed).filter((q) => q.time >= since);
  namesClaimed = resolver.queries.length;
  if (!fresh.length) return;
  const names = [...new Set(fresh.map((q) => q.name))].join(', ');
  throw new Error(`${OUTSIDE_NAME} (${names}): give it a loopback address for every host it contacts`);
}

// Resolves with the first name asked from now on that `pred` accepts.
export function waitForName(pred = () => true, { timeout = HANG } = {}) {
  if (!resolver) return Promise.reject(new Error('names are not checked here'));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      resolver.onQuery.delete(check);
      reject(new Error(`no name asked in ${timeout} ms`));
    }, timeout);
    const check = (q) => {
      if (!pred(q)) return;
      clearTimeout(timer);
      resolver.onQuery.delete(check);
      resolve(q);
    };
    resolver.onQuery.add(check);
  });
}

if (resolver) afterEach(() => checkNames());

export { webProcesses } from './proc.mjs';

export async function waitFor(check, { timeout = HANG, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

export async function startFixtureServer({ root = FIXTURE_EDITOR_DIR, host = '127.0.0.1', port: wanted = 0, tls = null } = {}) {
  const reports = [];
  const requests = [];
  const tlsErrors = [];
  let pageScript = '';
  const waiters = new Set();
  // Armed holds by "op:stage", each taken by one page request.
  const holds = new Map();
  const held = new Set();
  const handler = (req, res) => {
    const url = new URL(req.url, 'http://fixture');
    requests.push({ method: req.method, path: url.pathname, target: req.url, host: req.headers.host, headers: req.headers });
    const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*', 'Cache-Control': 'no-store' };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...cors, 'Access-Control-Allow-Methods': 'GET, POST' });
      res.end();
      return;
    }
    if (url.pathname === '/__report' && req.method === 'POST') {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        let body;
        try {
          body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        } catch {
          body = { kind: 'unreadable', data: Buffer.concat(chunks).toString('utf8') };
        }
        reports.push(body);
        for (const w of waiters) w();
        res.writeHead(204, cors);
        res.end();
      });
      return;
    }
    if (url.pathname === '/__hold') {
      const key = `${url.searchParams.get('op')}:${url.searchParams.get('stage')}`;
      const queue = holds.get(key);
      const hold = queue?.shift();
      const answer = () => {
        held.delete(answer);
        if (!res.writableEnded) {
          res.writeHead(204, cors);
          res.end();
        }
      };
      if (!hold) return answer();
      held.add(answer);
      hold.arrived(answer);
      return;
    }
    if (url.pathname === '/__page.js') {
      res.writeHead(200, { ...cors, 'Content-Type': TYPES['.js'] });
      res.end(pageScript);
      return;
    }
    let rel = url.pathname;
    if (rel === '/' || rel === '/editor' || rel.startsWith('/editor/')) rel = '/index.html';
    if (rel === '/tutorials') rel = '/tutorials.html';
    const file = path.join(root, path.normalize(decodeURIComponent(rel)).replace(/^(\.\.[/\\])+/, ''));
    if (!file.startsWith(root) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { ...cors, 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    // ?csp=POLICY gives the page a content security policy.
    const policy = url.searchParams.has('csp') ? { 'Content-Security-Policy': url.searchParams.get('csp') } : {};
    res.writeHead(200, { ...cors, ...policy, 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  };
  const server = tls ? https.createServer({ key: tls.key, cert: tls.cert }, handler) : http.createServer(handler);
  if (tls) server.on('tlsClientError', (e) => tlsErrors.push({ code: e.code, message: e.message }));
  server.listen(wanted, host);
  await once(server, 'listening');
  const { port } = server.address();
  const origin = `${tls ? 'https' : 'http'}://${host}:${port}`;
  return {
    origin,
    port,
    reports,
    requests,
    tlsErrors,
    url: (p = '/') => origin + p,
    setPageScript(text) {
      pageScript = String(text);
    },
    hold(op, stage = 'start') {
      let arrived;
      const reached = new Promise((r) => (arrived = r));
      let answer = null;
      let released = false;
      const hold = {
        arrived(a) {
          answer = a;
          if (released) a();
          arrived();
        }
      };
      const key = `${op}:${stage}`;
      if (!holds.has(key)) holds.set(key, []);
      holds.get(key).push(hold);
      return {
        reached,
        release() {
          released = true;
          if (answer) answer();
        }
      };
    },
    usePageScript(name) {
      pageScript = fs.readFileSync(path.join(root, name), 'utf8');
    },
    async waitForReport(pred, { timeout = HANG } = {}) {
      const found = () => reports.find(pred);
      if (found()) return found();
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`no matching report in ${timeout} ms; reports: ${JSON.stringify(reports).slice(0, 2000)}`));
        }, timeout);
        const check = () => {
          const r = found();
          if (r) {
            clearTimeout(timer);
            waiters.delete(check);
            resolve(r);
          }
        };
        waiters.add(check);
      });
    },
    close() {
      for (const answer of [...held]) answer();
      server.closeAllConnections?.();
      return new Promise((r) => server.close(() => r()));
    }
  };
}

// The About window does not open by itself with the data folder under
// `dataHome` (a file the test wrote there stays).
export function seenWhatsNew(dataHome) {
  const folder = path.join(dataHome, 'com.zanfo.pdf');
  fs.mkdirSync(folder, { recursive: true });
  const file = path.join(folder, 'informazioni.json');
  if (!fs.existsSync(file)) fs.writeFileSync(file, '{"autoOpen": false}\n');
}

// A fresh HOME, XDG folders and temporary folder, and what GTK and WebKit
// need on a bare machine under Xvfb: no session bus, no accessibility bus,
// settings in memory, X11.
export function freshEnvironment(extra = {}) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-e2e-'));
  const dirs = {
    base,
    home: path.join(base, 'home'),
    config: path.join(base, 'config'),
    data: path.join(base, 'data'),
    cache: path.join(base, 'cache'),
    state: path.join(base, 'state'),
    runtime: path.join(base, 'runtime'),
    tmp: path.join(base, 'tmp')
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
  fs.chmodSync(dirs.runtime, 0o700);
  const env = {};
  for (const k of ['PATH', 'LANG', 'LC_ALL', 'USER', 'LOGNAME', 'SHELL']) if (process.env[k]) env[k] = process.env[k];
  Object.assign(env, {
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_STATE_HOME: dirs.state,
    XDG_RUNTIME_DIR: dirs.runtime,
    TMPDIR: dirs.tmp,
    LANG: env.LANG || 'C.UTF-8',
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
    GSETTINGS_BACKEND: 'memory',
    GIO_USE_VFS: 'local',
    DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    ...LOOPBACK_ENV,
    ...extra
  });
  for (const [k, v] of Object.entries(env)) if (v === undefined || v === null) delete env[k];
  return { env, dirs, cleanup: () => fs.rmSync(base, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }) };
}

function lineCollector(stream, lines, listeners) {
  const rl = readline.createInterface({ input: stream });
  rl.on('line', (line) => {
    lines.push(line);
    for (const l of listeners) l(line);
  });
  return rl;
}

export async function startProgram({
  args = [],
  env = {},
  binary = ZANFO_BINARY,
  screen = '1280x800x24',
  whatsNew = false,
  prepare = null,
  cwd
} = {}) {
  const startedAt = Date.now();
  const fresh = freshEnvironment(env);
  if (!whatsNew) seenWhatsNew(fresh.env.XDG_DATA_HOME);
  await prepare?.(fresh.dirs);
  let xvfb;
  try {
    xvfb = await startXvfb({ dir: fresh.dirs.base, screen, who: path.basename(binary) });
  } catch (e) {
    fresh.cleanup();
    throw e;
  }
  const child = spawn(binary, args, {
    env: { ...fresh.env, ...xvfb.env },
    stdio: ['pipe', 'pipe', 'pipe'],
    detached: true,
    cwd
  });
  const stdoutLines = [];
  const stderrLines = [];
  const stderrListeners = new Set();
  const stdoutListeners = new Set();
  lineCollector(child.stderr, stderrLines, stderrListeners);
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
    child.on('error', (e) => resolve({ code: null, signal: null, error: e.message }));
  });
  let exitInfo = null;
  exited.then((e) => (exitInfo = e));

  const program = {
    child,
    stdin: child.stdin,
    stdout: child.stdout,
    stdoutLines,
    stderrLines,
    home: fresh.dirs.home,
    dirs: fresh.dirs,
    env: fresh.env,
    display: xvfb.display,
    xauthority: xvfb.xauthority,
    pid: child.pid,
    collectStdout() {
      lineCollector(child.stdout, stdoutLines, stdoutListeners);
      return stdoutListeners;
    },
    waitForStderr(re, { timeout = HANG } = {}) {
      const found = () => stderrLines.find((l) => re.test(l));
      if (found()) return Promise.resolve(found());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          stderrListeners.delete(check);
          reject(new Error(`no stderr line matching ${re} in ${timeout} ms; stderr:\n${stderrLines.join('\n')}`));
        }, timeout);
        const check = (line) => {
          if (re.test(line)) {
            clearTimeout(timer);
            stderrListeners.delete(check);
            resolve(line);
          }
        };
        stderrListeners.add(check);
      });
    },
    async waitForExit({ timeout = HANG } = {}) {
      if (exitInfo) return exitInfo;
      let timer;
      const t = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`program did not exit in ${timeout} ms`)), timeout);
      });
      try {
        return await Promise.race([exited, t]);
      } finally {
        clearTimeout(timer);
      }
    },
    screenshot(png) {
      execFileSync(SCREENSHOT_SCRIPT, [png], {
        env: { ...process.env, DISPLAY: program.display, XAUTHORITY: program.xauthority }
      });
      return png;
    },
    // Top-level windows of the screen that are mapped (viewable).
    viewableWindows() {
      const xenv = { ...process.env, DISPLAY: program.display, XAUTHORITY: program.xauthority };
      const quiet = { env: xenv, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] };
      let tree;
      try {
        tree = execFileSync('xwininfo', ['-root', '-children'], quiet);
      } catch (e) {
        const why = exitInfo ? `the program has ended (${JSON.stringify(exitInfo)})` : String(e.stderr || e.message).trim();
        throw new Error(`cannot list the windows of ${program.display}: ${why}\nstderr:\n${stderrLines.join('\n')}`);
      }
      const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+)/gm)].map((m) => m[1]);
      const out = [];
      for (const id of ids) {
        let info;
        try {
          info = execFileSync('xwininfo', ['-id', id], quiet);
        } catch {
          continue;
        }
        if (!/Map State: IsViewable/.test(info)) continue;
        const w = Number(/Width: (\d+)/.exec(info)?.[1] || 0);
        const h = Number(/Height: (\d+)/.exec(info)?.[1] || 0);
        const x = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)?.[1] || 0);
        const y = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)?.[1] || 0);
        out.push({ id, x, y, width: w, height: h, name: /xwininfo: Window id: \S+ (.*)/.exec(info)?.[1] || '' });
      }
      return out;
    },
    async stop() {
      const group = -child.pid;
      if (!exitInfo) {
        try {
          process.kill(group, 'SIGTERM');
        } catch {}
        try {
          await program.waitForExit({ timeout: 5000 });
        } catch {
          try {
            process.kill(group, 'SIGKILL');
          } catch {}
          await exited;
        }
      }
      // What is left of the group (WebKit's processes) goes too, then the
      // screen, before the folders are removed.
      const alive = () => {
        try {
          process.kill(group, 0);
          return true;
        } catch {
          return false;
        }
      };
      if (alive()) {
        try {
          process.kill(group, 'SIGTERM');
        } catch {}
        await waitFor(() => !alive(), { timeout: 3000 }).catch(() => {
          try {
            process.kill(group, 'SIGKILL');
          } catch {}
        });
        await waitFor(() => !alive(), { timeout: 3000 }).catch(() => {});
      }
      await xvfb.stop();
      fresh.cleanup();
      checkNames(startedAt);
    }
  };
  return program;
}

export async function startProbe({ root = FIXTURE_EDITOR_DIR, env = {} } = {}) {
  const program = await startProgram({ binary: PROBE_BINARY, args: [root], env });
  const events = [];
  const listeners = program.collectStdout();
  let nextId = 1;
  listeners.add((line) => {
    try {
      events.push(JSON.parse(line));
    } catch {
      events.push({ event: 'unreadable', line });
    }
  });
  program.events = events;
  program.waitForEvent = (pred, { timeout = HANG, from = 0 } = {}) =>
    waitFor(() => events.slice(from).find(pred), { timeout, what: 'a probe event' }).catch((e) => {
      throw new Error(`${e.message}\nevents:\n${events.map((x) => JSON.stringify(x)).join('\n').slice(-6000)}\nstderr:\n${program.stderrLines.join('\n').slice(-3000)}`);
    });
  program.send = (op) => {
    const id = nextId++;
    program.stdin.write(JSON.stringify({ id, ...op }) + '\n');
    return program.waitForEvent((e) => e.event === 'done' && e.id === id);
  };
  await program.waitForEvent((e) => e.event === 'run' && e.kind === 'Ready');
  return program;
}
