// The editor page's trust, on the real program under Xvfb: the call object
// and its secret only in documents the access table grants commands to,
// cookies exactly as WebKit sends and stores them, and a loopback proxy that
// serves the editor's network process and no other process of the user.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { once } from 'node:events';
import { FIXTURE_EDITOR_DIR, startFixtureServer, startProgram, waitFor } from './lib/harness.mjs';
import { childrenOf, listeningPorts } from './lib/proc.mjs';

let server;
before(async () => {
  server = await startFixtureServer();
});
after(async () => {
  await server?.close();
});

const editorEnv = (extra = {}) => ({
  ZANFO_EDITOR: 'dev',
  ZANFO_EDITOR_DEV_ORIGIN: server.origin,
  ZANFO_HTTPS_LOG: '1',
  ...extra
});

const loadedEditor = (r) => r.kind === 'loaded' && r.href.startsWith(server.origin + '/');

function reset(pageScript = '') {
  server.reports.length = 0;
  server.requests.length = 0;
  server.setPageScript(pageScript);
}

// A small server of another origin, whose routes the test writes.
async function startPlainServer(routes, host = '127.0.0.1') {
  const requests = [];
  const srv = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      const seen = { path: url.pathname, headers: req.headers, body: Buffer.concat(chunks).toString('utf8') };
      requests.push(seen);
      const route = routes[url.pathname];
      if (!route) {
        res.writeHead(404);
        res.end();
        return;
      }
      const { headers = {}, body = '' } = route(seen);
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store', ...headers });
      res.end(body);
    });
  });
  srv.listen(0, host);
  await once(srv, 'listening');
  const origin = `http://${host}:${srv.address().port}`;
  return { origin, requests, close: () => new Promise((r) => srv.close(() => r())) };
}

// The proxy's sockets of connections from these client ports still open.
function proxySocketsTo(proxyPort, clientPorts) {
  let n = 0;
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length < 4) continue;
    const local = parseInt(f[1].split(':')[1], 16);
    const remote = parseInt(f[2].split(':')[1], 16);
    if (local === proxyPort && clientPorts.has(remote) && f[3] !== '06') n++;
  }
  return n;
}

// Sends bytes on a new connection and reads until the other side closes.
function rawExchange(port, bytes, { timeout = 20000 } = {}) {
  return new Promise((resolve) => {
    const got = [];
    const s = net.connect(port, '127.0.0.1', () => s.write(bytes));
    const timer = setTimeout(() => {
      s.destroy();
      resolve({ bytes: Buffer.concat(got).toString('latin1'), closed: false });
    }, timeout);
    s.on('data', (d) => got.push(d));
    const done = () => {
      clearTimeout(timer);
      resolve({ bytes: Buffer.concat(got).toString('latin1'), closed: true });
    };
    s.on('close', done);
    s.on('error', () => {});
  });
}

test('a foreign page at the top of an editor window gets no call object; WebKit keeps its HttpOnly cookie; the editor works after it', async () => {
  let editorBack;
  const foreign = await startPlainServer({
    '/set': () => ({
      headers: { 'Set-Cookie': 'sid=9; HttpOnly; Path=/' },
      body: `<!doctype html><script>
        fetch('/report', { method: 'POST', body: JSON.stringify({ hasIpc: !!window.__ZANFO_IPC__,
          hasChannel: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__zanfo_ipc),
          cookie: document.cookie }) }).then(() => { location.href = '/check'; });
      </script>`
    }),
    '/report': () => ({}),
    '/check': () => ({ body: `<!doctype html><script>location.href = ${JSON.stringify(editorBack)};</script>` })
  });
  editorBack = server.url('/editor?back');
  reset(`
    (async () => {
      const f = window.zanfoFixture;
      if (!location.search.includes('back')) {
        location.href = ${JSON.stringify(foreign.origin + '/set')};
        return;
      }
      f.report('back', { hasIpc: !!window.__ZANFO_IPC__, shell: await f.call('is_veverid_shell') });
    })();`);
  const program = await startProgram({ env: editorEnv() });
  try {
    const back = (await server.waitForReport((r) => r.kind === 'back')).data;
    const there = JSON.parse(foreign.requests.find((r) => r.path === '/report').body);
    assert.deepEqual(there, { hasIpc: false, hasChannel: false, cookie: '' }, 'no call object, and the cookie is HttpOnly');
    assert.equal(foreign.requests.find((r) => r.path === '/check').headers.cookie, 'sid=9', 'WebKit stored the cookie');
    assert.equal(back.hasIpc, true);
    assert.equal(back.shell.ok, true, JSON.stringify(back.shell));
    assert.equal(back.shell.value.shell, 'zanfo-desktop');
  } finally {
    await program.stop();
    await foreign.close();
  }
});

test('a SameSite=Strict cookie goes with the editor\'s own requests, not with credentials omitted nor from another site', async () => {
  // 127.0.0.2 is another site than 127.0.0.1.
  const cross = await startFixtureServer({ host: '127.0.0.2' });
  // A page of the other site at the top of the window asks the editor's
  // origin, then goes back to the editor.
  cross.setPageScript(`
    fetch(${JSON.stringify(server.url('/__report?cross'))}, { method: 'POST', credentials: 'include',
      body: JSON.stringify({ kind: 'cross' }) }).catch(() => {}).then(() => {
      location.href = ${JSON.stringify(server.url('/editor?again'))};
    });`);
  reset(`
    (async () => {
      if (location.search.includes('again')) {
        await fetch('/__report?again', { method: 'POST', body: JSON.stringify({ kind: 'again', data: document.cookie }) });
        return;
      }
      document.cookie = 'strict=1; SameSite=Strict; path=/';
      await fetch('/__report?omit', { method: 'POST', credentials: 'omit', body: JSON.stringify({ kind: 'omit' }) });
      await fetch('/__report?same', { method: 'POST', body: JSON.stringify({ kind: 'same' }) });
      location.href = ${JSON.stringify(cross.url('/editor?cross'))};
    })();`);
  const program = await startProgram({ env: editorEnv() });
  try {
    await server.waitForReport((r) => r.kind === 'again');
    const cookieOf = (target) => server.requests.find((r) => r.target === target)?.headers.cookie;
    assert.equal(cookieOf('/__report?omit'), undefined);
    assert.match(cookieOf('/__report?same') || '', /strict=1/);
    assert.ok(server.requests.some((r) => r.target === '/__report?cross'), 'the other site\'s request went out');
    assert.doesNotMatch(cookieOf('/__report?cross') || '', /strict=1/);
    assert.match(cookieOf('/__report?again') || '', /strict=1/, 'the editor back at the top has it again');
  } finally {
    await program.stop();
    await cross.close();
  }
});

test('the proxy serves the editor\'s network process only, before and after WebKit starts a new one, with 300 slow clients about', async () => {
  // The page loads itself again and again.
  reset(`setTimeout(() => location.reload(), 1500);`);
  const program = await startProgram({ env: editorEnv() });
  const slow = [];
  try {
    await server.waitForReport(loadedEditor);
    const port = await waitFor(() => listeningPorts(program.pid)[0], { what: 'the proxy port' });

    // Another process of the same user: closed without an answer.
    const stranger = await rawExchange(port, `GET ${server.url('/editor?stranger')} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
    assert.deepEqual(stranger, { bytes: '', closed: true });
    assert.equal(server.requests.some((r) => r.target.includes('stranger')), false);
    await program.waitForStderr(/\[https\] proxy: connection refused \(not the editor's network process: /);

    // Clients that send a byte a second hold nothing of the proxy.
    for (let i = 0; i < 300; i++) {
      const s = net.connect(port, '127.0.0.1', () => (s.clientPort = s.localPort));
      s.on('error', () => {});
      s.timer = setInterval(() => s.writable && s.write('G'), 1000);
      slow.push(s);
    }

    // WebKit's network process goes; the one WebKit starts next is served.
    const network = childrenOf(program.pid).filter((c) => c.comm.startsWith('WebKitNetworkP'));
    assert.ok(network.length >= 1, JSON.stringify(childrenOf(program.pid)));
    const before = server.reports.filter(loadedEditor).length;
    for (const c of network) process.kill(c.pid, 'SIGKILL');
    await waitFor(() => server.reports.filter(loadedEditor).length > before, {
      what: 'the editor loaded again through a new network process'
    }).catch((e) => {
      const tail = program.stderrLines.filter((l) => !l.includes('slow clients')).slice(-25).join('\n');
      throw new Error(`${e.message}\nprocesses: ${JSON.stringify(childrenOf(program.pid))}\nstderr:\n${tail}`);
    });
    const renewed = childrenOf(program.pid).filter((c) => c.comm.startsWith('WebKitNetworkP'));
    assert.ok(renewed.some((c) => !network.some((n) => n.pid === c.pid)), 'a new network process');
    // Served from its first connection: no network process was ever refused.
    assert.deepEqual(program.stderrLines.filter((l) => /network process: WebKitNetworkProcess/.test(l)), []);
    // The proxy keeps no socket of theirs: each was refused and closed.
    // (A client refused fast enough sees its connect fail and has no port.)
    const ports = new Set(slow.map((x) => x.clientPort).filter(Boolean));
    await waitFor(() => proxySocketsTo(port, ports) === 0, { what: 'the proxy to close every slow client' }).catch((e) => {
      const lines = fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').filter((l) => l.includes(':' + port.toString(16).toUpperCase().padStart(4, '0'))).slice(0, 8);
      const refused = program.stderrLines.filter((l) => l.includes('connection refused (not the editor')).length;
      throw new Error(`${e.message}: ${proxySocketsTo(port, ports)} left, ${refused} refused\n${lines.join('\n')}`);
    });
    const refused = program.stderrLines.filter((l) => l.includes('connection refused (not the editor')).length;
    assert.ok(refused >= 301, `${refused} refusals logged`);
  } finally {
    for (const s of slow) {
      clearInterval(s.timer);
      s.destroy();
    }
    await program.stop();
  }
});

// A child of the program that runs a program named as WebKit's network
// process (here a copy of bash, started by a fake xdg-open first on PATH) is
// not the network process: it is refused, and the real one is served.
test('a child named WebKitNetworkProcess that is not WebKit\'s executable is refused by the proxy', async () => {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'zanfo-impostor-'));
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const impostor = path.join(dir, 'WebKitNetworkProcess');
  fs.copyFileSync('/bin/bash', impostor);
  fs.chmodSync(impostor, 0o755);
  const portFile = path.join(dir, 'port');
  const answer = path.join(dir, 'answer');
  // It waits for the proxy's port, asks the fixture server through the proxy
  // and keeps whatever comes back (nothing when the proxy closed it before
  // the question was written: SIGPIPE is ignored, so it still says so).
  const ask = 'trap "" PIPE; while [ ! -s "$0" ]; do sleep 0.05; done; exec 3<>/dev/tcp/127.0.0.1/$(cat "$0") || exit 1; ' +
    'printf "GET %s HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n" "$1" >&3; cat <&3 > "$2.tmp"; mv "$2.tmp" "$2"';
  fs.writeFileSync(path.join(bin, 'xdg-open'),
    `#!/bin/sh\nexec ${impostor} -c '${ask}' ${portFile} '${server.url('/editor?impostor')}' ${answer}\n`, { mode: 0o755 });
  reset(`window.zanfoFixture.call('open_external', { url: 'https://example.invalid/page' });`);
  const program = await startProgram({ env: editorEnv({ PATH: `${bin}:${process.env.PATH}` }) });
  try {
    await server.waitForReport(loadedEditor);
    const port = await waitFor(() => listeningPorts(program.pid)[0], { what: 'the proxy port' });
    fs.writeFileSync(portFile, String(port));
    await waitFor(() => fs.existsSync(answer), { what: 'the impostor\'s answer' });
    assert.equal(fs.readFileSync(answer, 'latin1'), '', 'closed without an answer');
    assert.equal(server.requests.some((r) => r.target.includes('impostor')), false);
    await program.waitForStderr(/connection refused \(not the editor's network process: WebKitNetworkProcess \d+\)/);
  } finally {
    await program.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a page that snoops on its own call object never sees a secret, and its calls work', async () => {
  const snoop = fs.readFileSync(path.join(FIXTURE_EDITOR_DIR, 'snoop.js'), 'utf8');
  reset(
    `window.zanfoSnoopCalls = [['is_veverid_shell', {}], ['debug_log', { message: 'snooped' }], ['connectivity_state', {}]];\n` +
      snoop
  );
  const program = await startProgram({ env: editorEnv() });
  try {
    const { results, seen } = (await server.waitForReport((r) => r.kind === 'snoop')).data;
    assert.deepEqual(results.map((r) => r.ok), [true, true, true], JSON.stringify(results));
    assert.equal(results[0].value.shell, 'zanfo-desktop');
    await program.waitForStderr(/\[WEBVIEW\] snooped/);
    assert.ok(seen.some((l) => l.startsWith('get integrity:')), 'the page\'s own fetch reached the traps');
    for (const line of seen) assert.doesNotMatch(line, /[0-9a-f]{32}/, line);
    assert.equal(seen.some((l) => l.includes('zanfo-ipc')), false, seen.join('\n'));
  } finally {
    await program.stop();
  }
});
