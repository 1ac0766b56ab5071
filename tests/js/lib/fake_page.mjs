// A page for the injected scripts, in jsdom: the embedded script texts as the
// build made them, a call object that records calls and answers per command,
// a fake clock, and the browser parts jsdom lacks (layout, data transfer,
// media queries, fetch, trusted events, reloads).
//
//   const page = fakePage({ answers: { connectivity_state: { value: {...} } } });
//   page.run();                  evaluate the editor init script (again)
//   page.calls / page.sent(cmd)  what the scripts sent
//   await page.tick(ms)          advance the clock, running timers and promises
//
// Answers: { value }, { bytes: [...] }, { reject: 'text' } (a bare string, as
// the layer rejects), { never: true }, or a function (args, call) giving one
// of those. A command without an answer rejects with "Command X not found".
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { JSDOM, VirtualConsole } from 'jsdom';

const require = createRequire(import.meta.url);
const idl = require('jsdom/lib/generated/idl/utils.js');
const FileListIdl = require('jsdom/lib/generated/idl/FileList.js');

const texts = new Map();

// The script exactly as it is embedded in the program.
export function scriptText(name) {
  if (!texts.has(name)) {
    const tool = process.env.ZANFO_PAGE_SCRIPT;
    if (!tool) throw new Error('ZANFO_PAGE_SCRIPT names no program (run the suites through ctest)');
    texts.set(name, execFileSync(tool, [name], { encoding: 'utf8' }));
  }
  return texts.get(name);
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

export function fakePage({
  url = 'https://editor.test/editor',
  html = '<!doctype html><html><head></head><body></body></html>',
  platform = 'Linux x86_64',
  language = 'en-US',
  languages,
  onLine = true,
  width = 1400,
  height = 900,
  readyState = 'complete',
  answers = {},
  ipc = true,
  app = false,
  routes = {},
  run = ['editor_init'],
} = {}) {
  const calls = [];
  const fetches = [];
  const scrolls = [];
  const warnings = [];
  const errors = [];
  let reloads = 0;

  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (e) => {
    if (/navigation/.test(e.message)) reloads += 1;
    else errors.push(e);
  });
  virtualConsole.on('warn', (...args) => warnings.push(args));

  const dom = new JSDOM(html, { url, runScripts: 'outside-only', virtualConsole });
  const window = dom.window;
  const document = window.document;

  // Clock: timers run only when the test advances time.
  const clock = { now: Date.UTC(2026, 0, 15, 9, 0, 0), timers: new Map(), nextId: 1 };
  const addTimer = (fn, ms, args, interval) => {
    const id = clock.nextId++;
    const delay = Math.max(0, Number(ms) || 0);
    clock.timers.set(id, { id, fn, args, at: clock.now + delay, interval: interval ? Math.max(1, delay) : 0 });
    return id;
  };
  window.setTimeout = (fn, ms, ...args) => addTimer(fn, ms, args, false);
  window.setInterval = (fn, ms, ...args) => addTimer(fn, ms, args, true);
  window.clearTimeout = window.clearInterval = (id) => clock.timers.delete(id);
  window.requestAnimationFrame = (fn) => addTimer(() => fn(clock.now), 16, [], false);
  const RealDate = window.Date;
  window.Date = class extends RealDate {
    constructor(...args) {
      if (args.length === 0) super(clock.now);
      else super(...args);
    }
    static now() {
      return clock.now;
    }
  };

  // Browser and layout parts jsdom lacks.
  const nav = window.navigator;
  const langs = languages ?? [language];
  let online = onLine;
  Object.defineProperty(nav, 'platform', { get: () => platform, configurable: true });
  Object.defineProperty(nav, 'language', { get: () => language, configurable: true });
  Object.defineProperty(nav, 'languages', { get: () => langs, configurable: true });
  Object.defineProperty(nav, 'onLine', { get: () => online, configurable: true });
  let innerWidth = width;
  Object.defineProperty(window, 'innerWidth', { get: () => innerWidth, configurable: true });
  Object.defineProperty(window, 'innerHeight', { get: () => height, configurable: true });
  let state = readyState;
  Object.defineProperty(document, 'readyState', { get: () => state, configurable: true });

  const HTMLElement = window.HTMLElement.prototype;
  // Rendered unless hidden; the top edge comes from data-top.
  Object.defineProperty(HTMLElement, 'offsetParent', {
    configurable: true,
    get() {
      return this.isConnected && !this.closest('[hidden]') ? document.body : null;
    },
  });
  window.Element.prototype.getBoundingClientRect = function () {
    const top = Number(this.getAttribute('data-top') ?? 0);
    return { top, bottom: top + 20, left: 0, right: 100, width: 100, height: 20, x: 0, y: top };
  };
  window.Element.prototype.scrollIntoView = function (options) {
    const pages = [...document.querySelectorAll('[data-page-content]')];
    scrolls.push({ page: pages.indexOf(this) + 1, options });
  };
  Object.defineProperty(HTMLElement, 'isContentEditable', {
    configurable: true,
    get() {
      for (let n = this; n && n.nodeType === 1; n = n.parentElement) {
        const v = n.getAttribute('contenteditable');
        if (v === '' || v === 'true') return true;
        if (v === 'false') return false;
      }
      return false;
    },
  });
  window.DataTransfer = class DataTransfer {
    constructor() {
      const list = FileListIdl.createImpl(window, [], {});
      this.files = idl.wrapperForImpl(list);
      this.items = { add: (file) => list.push(idl.implForWrapper(file)) };
    }
  };
  // A media-query list keeps its members on its prototype.
  window.matchMedia = (query) => Object.create({ matches: false, media: String(query), addListener() {}, removeListener() {} });

  window.fetch = (input, init) => {
    const href = new URL(String(input), window.location.href).href;
    fetches.push({ url: href, init });
    const route = routes[href] ?? routes[new URL(href).pathname];
    return new window.Promise((resolve, reject) => {
      const reply = typeof route === 'function' ? route(href, init) : route;
      if (!reply) return reject(new window.TypeError('Failed to fetch'));
      const status = reply.status ?? 200;
      const body = typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body ?? '');
      resolve({
        ok: status >= 200 && status < 300,
        status,
        text: () => window.Promise.resolve(body),
        json: () => new window.Promise((ok, bad) => {
          try {
            ok(JSON.parse(body));
          } catch (e) {
            bad(e);
          }
        }),
      });
    });
  };

  // The call object.
  const answer = (cmd, args, call) => {
    let canned = Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : undefined;
    if (typeof canned === 'function') canned = canned(args, call);
    return new window.Promise((resolve, reject) => {
      if (canned === undefined) return reject(`Command ${cmd} not found`);
      if (canned.never) return;
      if (canned.reject !== undefined) return reject(canned.reject);
      if (canned.bytes) return resolve(new window.Uint8Array(canned.bytes));
      resolve(canned.value === undefined ? null : canned.value);
    });
  };
  const recorder = (via) =>
    function invoke(cmd, args, options) {
      const raw = args instanceof window.ArrayBuffer || ArrayBuffer.isView(args);
      const call = {
        cmd,
        via,
        raw,
        args: raw
          ? Array.from(new Uint8Array(args.buffer ?? args, args.byteOffset ?? 0, args.byteLength))
          : args === undefined
            ? undefined
            : JSON.parse(JSON.stringify(args)),
        given: args,
        options: options === undefined ? undefined : JSON.parse(JSON.stringify(options)),
        argc: arguments.length,
      };
      calls.push(call);
      return answer(cmd, call.args, call);
    };
  const installIpc = () => {
    window.__ZANFO_IPC__ = Object.freeze({ invoke: recorder('ipc') });
  };
  if (ipc) installIpc();
  if (app) window.__ZANFO_APP__ = { core: { invoke: recorder('app') }, ...(typeof app === 'object' ? app : {}) };

  const page = {
    window,
    document,
    calls,
    fetches,
    scrolls,
    warnings,
    errors,
    clock,
    get reloads() {
      return reloads;
    },
    run(name = 'editor_init') {
      window.eval(scriptText(name));
      return page;
    },
    answer(cmd, canned) {
      answers[cmd] = canned;
    },
    sent(cmd) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    installIpc,
    setReadyState(s) {
      state = s;
    },
    setOnline(v) {
      online = v;
    },
    setWidth(w) {
      innerWidth = w;
      window.dispatchEvent(new window.Event('resize'));
    },
    async flush() {
      await settle();
      await settle();
    },
    // Advances the clock by ms, running each due timer in order.
    async tick(ms) {
      const end = clock.now + ms;
      await page.flush();
      for (;;) {
        let next = null;
        for (const t of clock.timers.values()) if (t.at <= end && (!next || t.at < next.at)) next = t;
        if (!next) break;
        clock.now = next.at;
        if (next.interval) next.at += next.interval;
        else clock.timers.delete(next.id);
        try {
          next.fn(...next.args);
        } catch (e) {
          errors.push(e);
        }
        await page.flush();
      }
      clock.now = end;
      await page.flush();
    },
    // Dispatches an event as the browser would for a real user action.
    trusted(target, event) {
      const impl = idl.implForWrapper(event);
      impl.isTrusted = true;
      return idl.implForWrapper(target)._dispatch(impl);
    },
    key(init, target = window) {
      const e = new window.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      target.dispatchEvent(e);
      return e;
    },
    close() {
      window.close();
    },
  };
  for (const name of run) page.run(name);
  return page;
}

// Plain values of page objects, for deepEqual across realms.
export const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
