// The About page laid out by WebKitGTK at its window's size, in the five
// languages, with every detail row the editor can send: the header keeps its
// whole height, so the tagline and the build rows show.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startProbe } from './lib/harness.mjs';
import { servePage } from '../js/lib/app_page.mjs';

const WIDTH = 560;
const HEIGHT = 720;
const QUERY =
  '?build=4711&version=2026.12.1-rc.3&radaee=11.4.2&buildTime=2026-12-01T10%3A20%3A30Z&buildId=9f8e7d6c5b4a';

let root, probe;
before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'zanfo-e2e-about-'));
  for (const lang of ['it', 'en', 'fr', 'de', 'es'])
    fs.writeFileSync(path.join(root, `about-${lang}.html`), servePage(`zanfo://localhost/informazioni${QUERY}`, { lang }).body);
  probe = await startProbe({ root });
});
after(async () => {
  await probe?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

const MEASURE = `(() => {
  const header = document.querySelector('header');
  const box = header.getBoundingClientRect();
  const inside = (el) => { const r = el.getBoundingClientRect(); return r.height > 0 && r.top >= box.top && r.bottom <= box.bottom; };
  window.__ZANFO_APP__.core.invoke('report', { kind: 'about', data: {
    cut: document.querySelector('.motto').getBoundingClientRect().bottom + parseFloat(getComputedStyle(header).paddingBottom) - box.bottom,
    tagline: inside(document.querySelector('.motto')),
    rows: [...document.querySelectorAll('.dati dt, .dati dd')].map(inside),
    footer: document.querySelector('footer').getBoundingClientRect().bottom <= window.innerHeight + 0.5
  } });
})();`;

for (const lang of ['it', 'en', 'fr', 'de', 'es'])
  test(`the About header is whole at ${WIDTH}x${HEIGHT} (${lang})`, async () => {
    const label = `about-${lang}`;
    const from = probe.events.length;
    const done = await probe.send({
      op: 'create',
      options: { label, url: `zanfo://localhost/about-${lang}.html`, title: label, width: WIDTH, height: HEIGHT }
    });
    assert.equal(done.ok, true, JSON.stringify(done));
    await probe.waitForEvent((e) => e.event === 'page_load' && e.label === label && e.phase === 'finished', { from });
    await probe.send({ op: 'eval', label, script: MEASURE });
    const r = (await probe.waitForEvent((e) => e.event === 'report' && e.args?.kind === 'about', { from })).args.data;
    assert.ok(r.cut < 0.5, JSON.stringify(r));
    assert.equal(r.tagline, true, JSON.stringify(r));
    assert.ok(r.rows.length >= 6 && r.rows.every(Boolean), JSON.stringify(r));
    assert.equal(r.footer, true, JSON.stringify(r));
  });
