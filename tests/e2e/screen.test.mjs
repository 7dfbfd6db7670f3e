// Hotkeys and screen sharing in the real client: a new binding is captured
// in the settings window, push-to-talk transmits only while its key is held,
// and a screen shared on one page is watched, with decoded frames, on another.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startServer } from '../integration/harness.mjs';
import { connectAs, launchBrowser, openPage, shot } from './browser.mjs';

let srv;
let chrome;

before(async () => {
  srv = await startServer();
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await srv?.stop();
});

/** The own voice's transmit state, from the page's own module. */
function transmitOf(page) {
  return page.evaluate(async () => {
    const { currentVoice } = await import('/voice.js');
    const v = currentVoice();
    return v && { ready: v.ready, transmitting: !!v.transmitting, enabled: !!v.sendTrack?.enabled };
  });
}

/** Decoded frames of each watched screen, by sharer id. */
function watchedFrames(page) {
  return page.evaluate(async () => {
    const out = {};
    for (const [id, pc] of window.pelmar.controls.screens.inspect().pcs) {
      out[id] = 0;
      (await pc.getStats()).forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') out[id] = s.framesDecoded || 0;
      });
    }
    return out;
  });
}

// Media conditions depend on ICE, DTLS and the encoder on a shared machine:
// generous deadlines, polled, never asserted as durations.
const MEDIA_MS = 60000;

const hotkeys = (page) => page.evaluate(() => window.pelmar.settings.hotkeys.map(({ action, code, ctrl, shift, alt, meta }) => ({ action, code, ctrl, shift, alt, meta })));

test('hotkeys are captured in the settings, push-to-talk transmits while held, a shared screen is watched on another page', async () => {
  const people = [];
  for (const name of ['Аня', 'Боря']) {
    const { page, errors } = await openPage(chrome.browser, srv.base);
    await page.evaluate(() => window.pelmar.saveSettings({ mode: 'ptt', noise: 'browser' }));
    await connectAs(page, name);
    people.push({ name, page, errors, id: await page.evaluate(() => window.pelmar.welcome.selfId) });
  }
  const [a, b] = people;

  // Capturing: Escape cancels, a key with its modifiers, then a mouse button.
  await a.page.click('#settings-button');
  await a.page.click('#settings-tabs [data-tab="hotkeys"]');
  await a.page.locator('#hotkey-list .hotkey').first().waitFor();
  assert.equal(await a.page.locator('#hotkey-list .hotkey-combo').first().textContent(), 'Правый Ctrl');
  await a.page.locator('.hotkey-combo').first().click();
  await a.page.locator('.hotkey-combo.capturing').waitFor();
  await a.page.keyboard.press('Escape');
  await a.page.locator('.hotkey-combo.capturing').waitFor({ state: 'detached' });
  assert.equal(await a.page.locator('#settings-dialog').getAttribute('open'), '', 'Escape in a capture keeps the window open');

  await a.page.click('#hotkey-add');
  await a.page.locator('.hotkey-combo.capturing').waitFor();
  await a.page.keyboard.press('Shift+KeyK');
  await a.page.locator('#hotkey-list .hotkey-combo', { hasText: 'Shift + K' }).waitFor();
  await a.page.locator('#hotkey-list .hotkey select').nth(1).selectOption('mute');
  await a.page.click('#hotkey-add');
  await a.page.locator('.hotkey-combo.capturing').waitFor();
  await a.page.mouse.move(10, 10);
  await a.page.mouse.down({ button: 'middle' });
  await a.page.mouse.up({ button: 'middle' });
  await a.page.locator('#hotkey-list .hotkey-combo', { hasText: 'Средняя кнопка мыши' }).waitFor();
  await shot(a.page, 'screen-01-hotkeys');
  assert.deepEqual(await hotkeys(a.page), [
    { action: 'ptt', code: 'ControlRight', ctrl: undefined, shift: undefined, alt: undefined, meta: undefined },
    { action: 'mute', code: 'KeyK', ctrl: false, shift: true, alt: false, meta: false },
    { action: 'ptt', code: 'Mouse3', ctrl: false, shift: false, alt: false, meta: false },
  ]);
  await a.page.locator('#hotkey-list .hotkey').nth(2).locator('.icon-button-danger').click();
  assert.equal((await hotkeys(a.page)).length, 2);
  await a.page.click('#settings-close');

  for (const p of people) {
    await p.page.click('#room-tree [data-channel="lounge"]');
    await eventually(async () => (await transmitOf(p.page))?.ready, { timeoutMs: MEDIA_MS, what: `${p.name} in voice` });
  }

  // Push-to-talk: silent until Right Ctrl is held, transmitting while held, silent again after the tail.
  assert.deepEqual(await transmitOf(a.page), { ready: true, transmitting: false, enabled: false });
  await a.page.keyboard.down('ControlRight');
  await eventually(async () => (await transmitOf(a.page)).enabled, { timeoutMs: MEDIA_MS, what: 'transmitting while held' });
  await b.page.locator(`#room-tree .person-speaking[data-uid="${await a.page.evaluate(() => window.pelmar.uid)}"]`).waitFor({ timeout: MEDIA_MS });
  await a.page.keyboard.up('ControlRight');
  await eventually(async () => !(await transmitOf(a.page)).enabled, { timeoutMs: MEDIA_MS, what: 'silent after release' });
  assert.equal((await transmitOf(a.page)).transmitting, false);
  // The captured Shift+K mutes; focus loss releases nothing that is not held.
  await a.page.keyboard.press('Shift+KeyK');
  await eventually(() => a.page.evaluate(async () => (await import('/voice.js')).voiceSwitches().muted), { what: 'muted by hotkey' });
  await a.page.keyboard.press('Shift+KeyK');

  // Боря shares his (fake) screen; Аня watches it. Pages busy with video
  // may not paint for a while on a loaded machine: these clicks go straight
  // to the element instead of waiting for a stable frame.
  await b.page.locator('#toolbar-screen .icon-button').dispatchEvent('click');
  await b.page.locator('#toolbar-screen .screen-pill:not([hidden])').waitFor({ timeout: MEDIA_MS });
  await b.page.locator('#screens .screen-tile-own video').waitFor();
  const watch = a.page.locator(`#screens .screen-tile[data-sharer="${b.id}"] button`, { hasText: 'Смотреть' });
  await watch.waitFor({ timeout: MEDIA_MS }).catch(async (e) => {
    const seen = await a.page.evaluate(() => window.pelmar.server.members.map((m) => [m.name, m.voiceChannel, m.screen]));
    const share = await b.page.evaluate(() => [window.pelmar.controls.screens.inspect(), document.getElementById('notices').textContent]);
    assert.fail(`${e.message}\nmembers at Аня: ${JSON.stringify(seen)}; Боря's share and notices: ${JSON.stringify(share)}; errors: ${b.errors}`);
  });
  await watch.dispatchEvent('click');
  await eventually(async () => (await watchedFrames(a.page))[b.id] > 0, { timeoutMs: MEDIA_MS, stepMs: 200, what: 'decoded frames at Аня' });
  await eventually(() => a.page.evaluate(() => document.querySelector('#screens video')?.videoWidth > 0), { timeoutMs: MEDIA_MS, what: 'picture shown' });
  await shot(a.page, 'screen-02-watching');

  // Focus fills the main pane with the one screen.
  await a.page.locator(`#screens .screen-tile[data-sharer="${b.id}"] .icon-button[aria-label="Во весь экран приложения"]`).dispatchEvent('click');
  await a.page.locator('#main.screens-focused').waitFor();
  assert.equal(await a.page.locator('#conversation').isHidden(), true);
  await shot(a.page, 'screen-03-focused');

  // A pop-out window takes the same video element and gives it back when closed.
  const [popup] = await Promise.all([
    a.page.context().waitForEvent('page'),
    a.page.locator(`#screens .screen-tile[data-sharer="${b.id}"] .icon-button[aria-label="В отдельном окне"]`).dispatchEvent('click'),
  ]);
  await eventually(() => popup.evaluate(() => document.querySelector('video')?.videoWidth > 0), { timeoutMs: MEDIA_MS, what: 'picture in the pop-out' });
  assert.equal(await a.page.locator('#screens video').count(), 0);
  await shot(popup, 'screen-04-popout');
  // Escape closes the window on key-down: no key-up can reach it after, and
  // the key-down itself may be reported as failed when the window is gone
  // before the browser answers it.
  await Promise.all([
    popup.waitForEvent('close'),
    popup.keyboard.down('Escape').catch((e) => { if (!/closed/.test(e.message)) throw e; }),
  ]);
  await eventually(() => a.page.evaluate(() => document.querySelector('#screens video')?.videoWidth > 0), { timeoutMs: MEDIA_MS, what: 'picture back in the tile' });

  // Боря stops: Аня's connection is dropped and the tile goes.
  await b.page.locator('#toolbar-screen .screen-pill').dispatchEvent('click');
  await a.page.locator(`#screens .screen-tile[data-sharer="${b.id}"]`).waitFor({ state: 'detached', timeout: MEDIA_MS });
  assert.deepEqual(await a.page.evaluate(() => window.pelmar.controls.screens.inspect().watched), []);
  assert.equal(await a.page.locator('#main.screens-focused').count(), 0);

  for (const p of people) assert.deepEqual(p.errors, [], p.name);
  for (const p of people) await p.page.context().close();
});
