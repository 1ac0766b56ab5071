// A local page as the app scheme's router serves it (through the
// zanfo_app_page program, in a fresh HOME and a chosen language), loaded in
// the fake page with its inline scripts run and a recording page API.
//
//   const { page, served } = appPage('zanfo://localhost/non-raggiungibile', { lang: 'fr', answers });
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fakePage } from './fake_page.mjs';

// { status, headers: { name: value }, body } for a URL.
export function servePage(url, { lang = 'it', env = {} } = {}) {
  const tool = process.env.ZANFO_APP_PAGE;
  if (!tool) throw new Error('ZANFO_APP_PAGE names no program (run the suites through ctest)');
  const home = mkdtempSync(join(tmpdir(), 'zanfo-page-'));
  try {
    for (const d of ['.config', '.local/share', '.cache']) mkdirSync(join(home, d), { recursive: true });
    const out = execFileSync(tool, [url], {
      encoding: 'utf8',
      env: {
        PATH: process.env.PATH,
        HOME: home,
        XDG_CONFIG_HOME: join(home, '.config'),
        XDG_DATA_HOME: join(home, '.local/share'),
        XDG_CACHE_HOME: join(home, '.cache'),
        ZANFO_LANG: lang,
        ...env,
      },
    });
    const blank = out.indexOf('\n\n');
    const [status, ...lines] = out.slice(0, blank).split('\n');
    const headers = Object.fromEntries(lines.map((l) => [l.slice(0, l.indexOf(': ')), l.slice(l.indexOf(': ') + 2)]));
    return { status: Number(status), headers, body: out.slice(blank + 2) };
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

export function appPage(url, { lang, env, answers = {}, ...options } = {}) {
  const served = servePage(url, { lang, env });
  const page = fakePage({ url, html: served.body, answers, app: true, ipc: false, run: [], ...options });
  // The window API as the program's page API builds it: close is a command.
  const api = page.window.__ZANFO_APP__;
  api.window = { getCurrentWindow: () => ({ label: 'test', close: () => api.core.invoke('plugin:window|close', {}) }) };
  for (const script of page.document.querySelectorAll('script')) page.window.eval(script.textContent);
  return { page, served };
}
