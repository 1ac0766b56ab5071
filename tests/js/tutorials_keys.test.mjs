// The tutorials window's keyboard script on a page shaped like the
// tutorials page: list, search field, player.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakePage } from './lib/fake_page.mjs';

const HTML = `<!doctype html><html><body>
<input id="search" type="search">
<ul class="tutorials-list">
  <li><button class="tutorials-item is-current" id="i0">One</button></li>
  <li><button class="tutorials-item" id="i1">Two</button></li>
  <li><button class="tutorials-item" id="i2">Three</button></li>
</ul>
<div class="tutorials-player"><video id="v"></video></div>
<button id="other">Share</button>
</body></html>`;

function tutorials({ answers = { close_window: { value: null } }, html = HTML } = {}) {
  const page = fakePage({ url: 'https://editor.test/tutorials?lang=en', html, answers, run: ['tutorials_keys'] });
  const { window, document } = page;
  const log = { plays: 0, pauses: 0, clicks: [], closes: 0 };
  let paused = true;
  const video = document.getElementById('v');
  if (video) {
    Object.defineProperty(video, 'paused', { get: () => paused, configurable: true });
    video.play = () => {
      log.plays++;
      paused = false;
      return window.Promise.reject(new window.Error('NotAllowedError'));
    };
    video.pause = () => {
      log.pauses++;
      paused = true;
    };
  }
  for (const b of document.querySelectorAll('.tutorials-item')) b.addEventListener('click', () => log.clicks.push(b.id));
  window.close = () => log.closes++;
  const $ = (id) => document.getElementById(id);
  const press = (key, target = document.activeElement || document.body, init = {}) => {
    const e = new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(e);
    return e.defaultPrevented;
  };
  const release = (key, target = document.activeElement || document.body) => {
    const e = new window.KeyboardEvent('keyup', { key, bubbles: true, cancelable: true });
    target.dispatchEvent(e);
    return e.defaultPrevented;
  };
  return { page, log, $, press, release, document };
}

test('arrows move through the list from the focused or current item and stop at the ends', () => {
  const { $, press, document } = tutorials();
  $('search').focus();
  assert.equal(press('ArrowUp'), false, 'Up in the search field is the field\'s');
  assert.equal(document.activeElement.id, 'search');
  assert.equal(press('ArrowDown'), true);
  assert.equal(document.activeElement.id, 'i1', 'from the current item');
  press('ArrowDown');
  press('ArrowDown');
  assert.equal(document.activeElement.id, 'i2', 'held at the last item');
  press('ArrowUp');
  press('ArrowUp');
  press('ArrowUp');
  assert.equal(document.activeElement.id, 'i0', 'held at the first item');

  const none = tutorials();
  none.$('i0').classList.remove('is-current');
  none.press('ArrowDown', none.document.body);
  assert.equal(none.document.activeElement.id, 'i0', 'with neither, the first item');

  const empty = tutorials({ html: '<!doctype html><body><input id="search"></body>' });
  empty.$('search').focus();
  assert.equal(empty.press('ArrowDown'), false, 'no list: nothing to do');
});

test('Escape closes the window unless the page needs it', async (t) => {
  await t.test('empty field, then text in it', async () => {
    const { page, $, press } = tutorials();
    $('search').value = 'merge';
    $('search').focus();
    assert.equal(press('Escape'), false);
    $('search').value = '';
    assert.equal(press('Escape'), true);
    await page.flush();
    assert.deepEqual(page.calls.map((c) => [c.cmd, c.via]), [['close_window', 'ipc']]);
  });
  await t.test('full screen, a handled key, modifiers', () => {
    const { page, press, document } = tutorials();
    Object.defineProperty(document, 'fullscreenElement', { get: () => document.body, configurable: true });
    assert.equal(press('Escape', document.body), false);
    delete document.fullscreenElement;
    document.addEventListener('keydown', (e) => e.preventDefault(), { capture: true, once: true });
    press('Escape', document.body);
    press('Escape', document.body, { ctrlKey: true });
    press('Escape', document.body, { isComposing: true });
    assert.equal(page.calls.length, 0);
  });
  await t.test('a refused close closes the page itself', async () => {
    const { page, log, press, document } = tutorials({ answers: { close_window: { reject: 'Command close_window not allowed by ACL' } } });
    press('Escape', document.body);
    await page.flush();
    assert.equal(log.closes, 1);
  });
});

test('Enter and Space drive the player; other controls keep their keys', async () => {
  const { page, log, $, press, release, document } = tutorials();
  $('search').focus();
  assert.equal(press('Enter'), true);
  assert.deepEqual(log.clicks, ['i0']);
  assert.equal(document.activeElement.id, 'i0');
  assert.equal(press('Enter'), true, 'the current item starts the player');
  assert.equal(log.plays, 1);
  $('i1').focus();
  assert.equal(press('Enter'), false, 'another item is the page\'s to start');
  $('other').focus();
  assert.equal(press('Enter'), false);
  assert.equal(press(' '), true, 'Space on a button toggles the player');
  assert.equal(release(' '), true, 'and its release does not press the button');
  assert.deepEqual([log.plays, log.pauses], [1, 1]);
  press(' ', document.body);
  assert.equal(log.plays, 2);
  $('search').focus();
  assert.equal(press(' '), false);
  assert.equal(release(' '), false);
  $('v').tabIndex = 0;
  $('v').focus();
  assert.equal(press(' '), false, 'the video element keeps its own Space');
  await page.flush();
  assert.deepEqual(page.errors, [], 'a refused play is ignored');
});

test('the script guards itself against a second run in the same page', () => {
  const { page, log, press, document } = tutorials();
  page.run('tutorials_keys');
  press('Enter', document.body);
  assert.equal(log.plays, 1);
});
