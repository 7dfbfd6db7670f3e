// Voice rooms in the real client: three pages join one room by clicking it,
// each hears the other two through the noise suppressor, muting silences a
// page at the others, leaving takes it away.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { connect } from '../integration/client.mjs';
import { eventually, startServer } from '../integration/harness.mjs';
import { connectAs, launchBrowser, openPage, shot } from './browser.mjs';

const OWNER_PASSWORD = 'хозяйка';
let srv;
let chrome;

before(async () => {
  srv = await startServer({ env: { PELMAR_OWNER_PASSWORD: OWNER_PASSWORD } });
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await srv?.stop();
});

/** The voice object's figures that the test looks at, from the page's own module. */
function voiceOf(page) {
  return page.evaluate(async () => {
    const { audioOutput, currentVoice } = await import('/voice.js');
    const v = currentVoice();
    if (!v) return null;
    // The received audio level, from an analyser after each person's gain:
    // getStats reports levels only for tracks that play in an unmuted element.
    const analysers = (window.testAnalysers ??= new Map());
    const receivers = {};
    for (const [id, r] of v.receivers) {
      const stats = { packets: 0, level: 0, state: r.pc.connectionState };
      // A connection closed by the test has no statistics until it is made anew.
      (await r.pc.getStats().catch(() => new Map())).forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'audio') stats.packets = s.packetsReceived || 0;
      });
      if (r.player && !analysers.has(r.player)) {
        const an = audioOutput().createAnalyser();
        an.fftSize = 2048;
        r.player.gain.connect(an);
        analysers.set(r.player, an);
      }
      const an = analysers.get(r.player);
      if (an) {
        const samples = new Float32Array(an.fftSize);
        an.getFloatTimeDomainData(samples);
        for (const x of samples) stats.level = Math.max(stats.level, Math.abs(x));
      }
      receivers[id] = stats;
    }
    return { ready: v.ready, sessionId: v.sessionId, cleaned: !!v.mic?.cleaned, sending: !!v.sender?.track, protocol: v.protocol, quality: v.quality, receivers };
  });
}

const selfId = (page) => page.evaluate(() => window.pelmar.welcome.selfId);

/**
 * Clicks a room in the tree with the pointer, while speaking lights change
 * and the tree is redrawn: the redraws keep the button under the pointer.
 */
async function clickRoom(page, id) {
  await page.click(`#room-tree [data-channel="${id}"]`);
}

/**
 * A page of the client. Voice keeps the browser's threads busy and this
 * machine may be shared: actions get longer to complete than by default.
 * The page closes with the test, whatever the outcome.
 */
async function voicePage(t) {
  const opened = await openPage(chrome.browser, srv.base);
  opened.context.setDefaultTimeout(90000);
  t.after(() => opened.context.close().catch(() => {}));
  return opened;
}

test('three pages in a room hear each other; muting silences one at the others; leaving takes it away', async (t) => {
  const names = ['Аня', 'Боря', 'Вика'];
  const people = [];
  // Pages load before anyone is in voice: media threads slow page loads on a busy machine.
  for (const name of names) {
    const { page, errors } = await voicePage(t);
    // Always transmitting: the fake microphone's beeps need not pass the
    // threshold. The browser's own suppression: RNNoise may take a beep for
    // noise and send silence (the neural suppressor has tests of its own below).
    await page.evaluate(() => window.pelmar.saveSettings({ mode: 'open', noise: 'browser' }));
    await connectAs(page, name);
    people.push({ name, page, errors, id: await selfId(page) });
  }
  // The room tree is updated in place: the nodes Аня sees survive the states
  // that bring the others in (a click landing during a redraw keeps its target).
  const treeNodes = ['#room-tree [data-channel="lounge"]', '#room-tree .room-members .person-self', '#room-tree .room-group'];
  for (const [i, { name, page }] of people.entries()) {
    await clickRoom(page, 'lounge');
    await eventually(async () => (await voiceOf(page))?.ready, { timeoutMs: 60000, what: `${name} in voice` });
    if (i === 0)
      await page.evaluate((selectors) => {
        for (const sel of selectors) document.querySelector(sel).testMark = true;
      }, treeNodes);
  }
  await eventually(async () => (await people[0].page.locator('#room-tree .room-members .person').count()) === 3, { timeoutMs: 20000, what: 'three in Аня\'s tree' });
  assert.deepEqual(await people[0].page.evaluate((selectors) => selectors.map((sel) => document.querySelector(sel).testMark === true), treeNodes), [true, true, true]);

  // Everybody hears the other two: packets, and sound after the gain of each inbound track.
  for (const p of people) {
    const others = people.filter((o) => o !== p).map((o) => o.id);
    let seen = null;
    await eventually(
      async () => {
        const v = await voiceOf(p.page);
        seen = v.receivers;
        return others.every((id) => v.receivers[id]?.packets > 0 && v.receivers[id].level > 0);
      },
      { timeoutMs: 45000, stepMs: 200, what: `${p.name} hears the others` },
    ).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(seen)} (${others})`));
    assert.equal((await voiceOf(p.page)).sending, true);
  }

  // The strip shows the room, the quality and how the connection runs.
  const [a, b, c] = people;
  await eventually(async () => (await voiceOf(a.page)).protocol === 'UDP', { timeoutMs: 10000, what: 'protocol' });
  await a.page.locator('#voice-strip .voice-quality', { hasText: 'UDP' }).waitFor();
  assert.equal(await a.page.locator('#voice-strip .voice-status').textContent(), 'Голос подключён');
  assert.equal(await a.page.locator('#room-tree .room-members .person').count(), 3);
  await a.page.locator('#room-tree .person-speaking').first().waitFor();
  await shot(a.page, 'voice-01-room');

  // Боря's connection for Аня's voice goes down: it is made anew by itself and he hears her again.
  await b.page.evaluate(async (id) => {
    const r = (await import('/voice.js')).currentVoice().receivers.get(id);
    window.testClosedPc = r.pc;
    r.pc.close();
  }, a.id);
  await eventually(
    async () => {
      const fresh = await b.page.evaluate(async (id) => (await import('/voice.js')).currentVoice().receivers.get(id).pc !== window.testClosedPc, a.id);
      const r = (await voiceOf(b.page)).receivers[a.id];
      return fresh && r.packets > 0 && r.level > 0;
    },
    { timeoutMs: 45000, stepMs: 200, what: 'Боря hears Аня on a new connection' },
  );

  // Вика's microphone connection goes down: she joins again by herself, and Аня hears her new voice session.
  const before = (await voiceOf(c.page)).sessionId;
  await c.page.evaluate(async () => (await import('/voice.js')).currentVoice().pc.close());
  await eventually(
    async () => {
      const v = await voiceOf(c.page);
      return v?.ready && v.sessionId !== before;
    },
    { timeoutMs: 60000, what: 'Вика back in voice' },
  );
  await eventually(
    async () => {
      const r = (await voiceOf(a.page)).receivers[c.id];
      return r?.packets > 0 && r.level > 0;
    },
    { timeoutMs: 45000, stepMs: 200, what: 'Аня hears Вика again' },
  );
  await eventually(async () => (await voiceOf(c.page)).sending, { timeoutMs: 20000, what: 'Вика sends again' });
  assert.equal(await c.page.locator('#notices', { hasText: 'Не удалось передать голос' }).count(), 0);
  assert.equal(await b.page.locator('#notices', { hasText: 'Не удалось получить голос' }).count(), 0);

  // Аня mutes: her sender carries nothing, and her packets stop at Боря.
  await a.page.click('#voice-strip .voice-button[aria-label="Выключить микрофон"]');
  await eventually(async () => !(await voiceOf(a.page)).sending, { timeoutMs: 20000, what: 'sender detached' });
  let last = -1;
  await eventually(
    async () => {
      const now = (await voiceOf(b.page)).receivers[a.id].packets;
      const still = now === last;
      last = now;
      return still;
    },
    { timeoutMs: 60000, stepMs: 500, what: 'silence at Боря' },
  );
  // Others see her muted.
  await b.page.locator(`#room-tree .room-members .person[data-uid="${await a.page.evaluate(() => window.pelmar.uid)}"] .voice-flag`).waitFor();
  await a.page.click('#voice-strip .voice-button[aria-label="Включить микрофон"]');
  const silent = (await voiceOf(c.page)).receivers[a.id].packets;
  await eventually(async () => (await voiceOf(c.page)).receivers[a.id].packets > silent, { timeoutMs: 45000, what: 'Аня heard again' });

  // Вика leaves: the others drop her connection and the room shows two.
  await c.page.click('#voice-strip .voice-button[aria-label="Выйти из голосового канала"]');
  assert.equal(await voiceOf(c.page), null);
  for (const p of [a, b]) {
    await eventually(async () => !((await voiceOf(p.page)).receivers[c.id]), { timeoutMs: 20000, what: `${p.name} drops Вика` });
    await eventually(async () => (await p.page.locator('#room-tree .room-members .person').count()) === 2, { timeoutMs: 20000, what: 'two in the room' });
  }
  assert.equal(await c.page.locator('#voice-strip').isHidden(), true);

  for (const p of people) assert.deepEqual(p.errors, [], p.name);
});

test('the voice settings list the devices, show the threshold in decibels and test the cleaned microphone', async (t) => {
  const { page, errors } = await voicePage(t);
  await connectAs(page, 'Гоша');
  await page.click('#settings-button');
  await page.click('#settings-tabs [data-tab="voice"]');
  await page.locator('#voice-test-note', { hasText: 'проверка: после шумоподавления' }).waitFor({ timeout: 20000 });
  await eventually(() => page.evaluate(() => parseFloat(document.querySelector('#voice-meter .meter-fill').style.width) > 0), { timeoutMs: 20000, what: 'test level' });
  assert.equal(await page.locator('#voice-input option').first().textContent(), 'Как в системе');
  assert.ok((await page.locator('#voice-input option').count()) >= 2);
  assert.match(await page.locator('#voice-settings').textContent(), /−35 дБ/);
  await page.locator('#voice-vad').fill('50');
  assert.match(await page.locator('#voice-settings').textContent(), /−30 дБ/);
  assert.equal(await page.evaluate(() => window.pelmar.settings.vad), 50);
  // Without the neural suppressor the note says so.
  await page.selectOption('#voice-noise', 'off');
  await page.locator('#voice-test-note', { hasText: 'проверка микрофона' }).waitFor({ timeout: 20000 });
  await shot(page, 'voice-02-settings');
  await page.click('#settings-close');
  assert.equal(await page.locator('#notices', { hasText: 'Нейросетевое шумоподавление не запустилось' }).count(), 0);
  assert.deepEqual(errors, []);
});

test('a locked room asks for its password, offers knocking, joins when let in, comes back after a lost connection; moves follow', async (t) => {
  // The server's owner opens the room and keeps it alive from a plain WebSocket client.
  const owner = await connect(srv.wsURL, { name: 'Хозяйка', hello: { password: OWNER_PASSWORD } });
  t.after(() => owner.close());
  const created = await owner.request({ type: 'create_temp', categoryId: 'voice', name: 'Закрытая', room: { password: 'секрет', knock: true } });
  const room = created.channelId;
  assert.ok(room, JSON.stringify(created));
  assert.equal((await owner.request({ type: 'join_voice', channelId: room, password: 'секрет', muted: true, deafened: false })).type, 'voice_joined');

  const { page, errors } = await voicePage(t);
  await connectAs(page, 'Гость');
  const prompt = page.locator('#prompt-dialog');
  const answer = async (value) => {
    await page.locator('#prompt-dialog .prompt-input').fill(value);
    await page.click('#prompt-ok');
  };
  await clickRoom(page, room);
  await prompt.locator('#prompt-title', { hasText: 'Пароль комнаты «Закрытая»' }).waitFor();
  assert.match(await page.locator('#prompt-text').textContent(), /У этой комнаты есть пароль/);
  await answer('не тот');
  await prompt.locator('#prompt-text', { hasText: 'Пароль не подошёл. Попробуйте ещё раз.' }).waitFor();
  await shot(page, 'voice-03-password');

  // No password: the room takes requests, so the page offers to knock.
  await page.click('#prompt-cancel');
  await prompt.locator('#prompt-title', { hasText: 'Попросить войти?' }).waitFor();
  await page.click('#prompt-ok');
  await page.locator('#notices', { hasText: 'Запрос отправлен. Как только вас впустят в «Закрытая», придёт уведомление.' }).waitFor();
  await page.locator(`#room-tree .voice-waiting`).waitFor();
  const knock = await owner.next((m) => m.type === 'join_request', 20000);
  assert.equal(knock.request.name, 'Гость');
  assert.equal((await owner.request({ type: 'answer_knock', channelId: room, uid: knock.request.uid, on: true })).type, 'done');
  await eventually(async () => page.evaluate(async () => (await import('/voice.js')).currentVoice()?.ready), { timeoutMs: 30000, what: 'let in' });
  // The default settings clean the microphone with RNNoise: its worklet and model loaded under the page's policy.
  assert.equal(await page.evaluate(async () => (await import('/voice.js')).currentVoice().mic.cleaned), true);
  assert.equal(await page.locator('#room-tree .voice-waiting').count(), 0);

  // Leaving and coming back: the password this time.
  await page.click('#voice-strip .voice-button[aria-label="Выйти из голосового канала"]');
  await clickRoom(page, room);
  await answer('секрет');
  const first = await eventually(async () => page.evaluate(async () => (await import('/voice.js')).currentVoice()?.ready && (await import('/voice.js')).currentVoice().sessionId), {
    timeoutMs: 30000,
    what: 'joined with the password',
  });

  // The connection drops: after reconnecting the page is back in the room with a new voice session.
  await page.evaluate(() => window.pelmar.conn.socket.close());
  const second = await eventually(
    async () => page.evaluate(async (old) => {
      const v = (await import('/voice.js')).currentVoice();
      return v?.ready && v.sessionId !== old && v.channelId;
    }, first),
    { timeoutMs: 40000, what: 'voice resumed' },
  );
  assert.equal(second, room);

  // Moved by the owner: into the lounge, then out of voice.
  const guestId = await selfId(page);
  assert.equal((await owner.request({ type: 'move_member', targetId: guestId, channelId: 'lounge' })).type, 'done');
  await page.locator('#notices', { hasText: 'Хозяйка переместил вас в «Гостиная»' }).waitFor({ timeout: 20000 });
  await eventually(async () => page.evaluate(async () => (await import('/voice.js')).currentVoice()?.ready && (await import('/voice.js')).currentVoice().channelId), {
    timeoutMs: 30000,
    what: 'moved in',
  }).then((id) => assert.equal(id, 'lounge'));

  // Without the right to speak there, the lounge's stage offers raising a
  // hand, which everyone sees beside the name, until speaking is allowed.
  assert.equal((await owner.request({ type: 'set_override', scope: 'lounge', roleId: 'member', deny: ['speak'] })).type, 'done');
  await clickRoom(page, 'lounge');
  const stage = page.locator('#stage');
  await stage.locator('button', { hasText: 'Поднять руку' }).click();
  const hand = page.locator(`#room-tree .person[data-uid="${await page.evaluate(() => window.pelmar.uid)}"] .voice-flag-hand`);
  await hand.waitFor();
  await eventually(async () => owner.lastState?.members.find((m) => m.id === guestId)?.hand, { what: 'the owner sees the hand' });
  await shot(page, 'voice-04-raised-hand');
  await stage.locator('button', { hasText: 'Опустить руку' }).click();
  await hand.waitFor({ state: 'detached' });
  await stage.locator('button', { hasText: 'Поднять руку' }).click();
  await hand.waitFor();
  assert.equal((await owner.request({ type: 'set_override', scope: 'lounge', roleId: 'member', deny: [] })).type, 'done');
  await stage.waitFor({ state: 'hidden' });
  await hand.waitFor({ state: 'detached' });

  assert.equal((await owner.request({ type: 'move_member', targetId: guestId, channelId: '' })).type, 'done');
  await page.locator('#notices', { hasText: 'Хозяйка вывел вас из голосового канала' }).waitFor({ timeout: 20000 });
  assert.equal(await page.evaluate(async () => (await import('/voice.js')).currentVoice()), null);
  // Sends between the forced close and its event are refused by the browser, with a console line.
  assert.deepEqual(errors.filter((e) => !/WebSocket is already in CLOSING or CLOSED state/.test(e)), []);
});
