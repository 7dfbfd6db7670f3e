// The DOM-free rules of the media client: YouTube links, video preferences
// and clock, the own picture's fitting, the preview map, the picker's lists.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { PreviewMap } from '../../web/link-previews.js';
import { AVATAR_MAX_BYTES, encodeWithin, OWN_PICTURE_TEXTS, squareCrop, syncAction } from '../../web/own-picture.js';
import { splitSources } from '../../web/picker.js';
import { formatClock, nextRate, parseVideoPrefs, RATES, stepVolume, videoKeyAction } from '../../web/video.js';
import { embedURL, youtubeId, youtubeStart } from '../../web/youtube.js';

const ID = 'dQw4w9WgXcQ';

test('YouTube links in every form give the video id; others give none', () => {
  const cases = [
    [`https://www.youtube.com/watch?v=${ID}`, ID],
    [`https://m.youtube.com/watch?v=${ID}&t=90`, ID],
    [`https://youtube.com/shorts/${ID}`, ID],
    [`https://www.youtube.com/embed/${ID}`, ID],
    [`https://www.youtube.com/live/${ID}?feature=share`, ID],
    [`http://youtube.com/v/${ID}`, ID],
    [`https://youtu.be/${ID}`, ID],
    [`https://www.youtu.be/${ID}/`, ID],
    [`https://music.youtube.com/watch?v=${ID}`, ID],
    [`https://www.youtube-nocookie.com/embed/${ID}`, ID],
    ['https://www.youtube.com/watch?v=short12345', ''],
    [`https://www.youtube.com/shorts`, ''],
    [`https://notyoutube.com/watch?v=${ID}`, ''],
    [`ftp://youtu.be/${ID}`, ''],
    ['not a url', ''],
  ];
  for (const [url, want] of cases) assert.equal(youtubeId(url), want, url);
});

test('the start time comes from "t" as seconds or hours, minutes and seconds', () => {
  const cases = [
    ['t=90', 90],
    ['t=90s', 90],
    ['t=1h2m3s', 3723],
    ['t=2m', 120],
    ['t=1h', 3600],
    ['t=', 0],
    ['t=abc', 0],
    ['t=1x', 0],
    ['', 0],
  ];
  for (const [q, want] of cases) assert.equal(youtubeStart(`https://youtu.be/${ID}?${q}`), want, q);
  assert.equal(embedURL(ID, youtubeStart(`https://www.youtube.com/watch?v=${ID}&t=90`)), `https://www.youtube-nocookie.com/embed/${ID}?autoplay=1&rel=0&start=90`);
  assert.equal(embedURL(ID, 0), `https://www.youtube-nocookie.com/embed/${ID}?autoplay=1&rel=0`);
});

test('video preferences fall back to defaults field by field', () => {
  const cases = [
    [null, { volume: 1, muted: false, rate: 1 }],
    ['not json', { volume: 1, muted: false, rate: 1 }],
    ['[1,2]', { volume: 1, muted: false, rate: 1 }],
    ['{"volume":0.3,"muted":true,"rate":1.5}', { volume: 0.3, muted: true, rate: 1.5 }],
    ['{"volume":1.5,"muted":"yes","rate":3}', { volume: 1, muted: false, rate: 1 }],
    ['{"volume":-0.1,"rate":0.75}', { volume: 1, muted: false, rate: 0.75 }],
  ];
  for (const [raw, want] of cases) assert.deepEqual(parseVideoPrefs(raw), want, String(raw));
  assert.deepEqual(RATES.map(nextRate), [0.75, 1, 1.25, 1.5, 2, 0.5]);
  assert.equal(stepVolume(0.98, true), 1);
  assert.equal(stepVolume(0.02, false), 0);
  assert.equal(stepVolume(0.5, true), 0.55);
});

test('clocks show hours only from an hour on', () => {
  const cases = [
    [0, '0:00'],
    [NaN, '0:00'],
    [Infinity, '0:00'],
    [59.9, '0:59'],
    [65, '1:05'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
  ];
  for (const [s, want] of cases) assert.equal(formatClock(s), want, String(s));
});

test('viewer keys work by position and by Latin or Cyrillic letter', () => {
  const cases = [
    [{ code: 'Space', key: ' ' }, 'toggle'],
    [{ code: 'KeyK', key: 'л' }, 'toggle'],
    [{ code: '', key: 'Л' }, 'toggle'],
    [{ code: 'KeyF', key: 'а' }, 'fullscreen'],
    [{ code: '', key: 'ь' }, 'mute'],
    [{ code: 'ArrowLeft', key: 'ArrowLeft' }, 'back'],
    [{ code: 'ArrowUp', key: 'ArrowUp' }, 'louder'],
    [{ code: 'KeyQ', key: 'q' }, null],
  ];
  for (const [ev, want] of cases) assert.equal(videoKeyAction(ev), want, JSON.stringify(ev));
});

test('the own picture is the central square', () => {
  assert.deepEqual(squareCrop(400, 300), { sx: 50, sy: 0, side: 300 });
  assert.deepEqual(squareCrop(300, 401), { sx: 0, sy: 50, side: 300 });
  assert.deepEqual(squareCrop(256, 256), { sx: 0, sy: 0, side: 256 });
});

test('encoding steps down the qualities until the picture fits in 140 KiB', async () => {
  const run = async (sizes) => {
    const asked = [];
    const r = await encodeWithin(async (q) => {
      asked.push(q);
      const size = sizes[asked.length - 1];
      if (size instanceof Error) throw size;
      return size === null ? null : { size };
    });
    return { asked, r };
  };
  let { asked, r } = await run([AVATAR_MAX_BYTES]);
  assert.deepEqual(asked, [0.88]);
  assert.equal(r.ok && r.quality, 0.88);

  ({ asked, r } = await run([AVATAR_MAX_BYTES + 1, null, new Error('encoder'), 1000]));
  assert.deepEqual(asked, [0.88, 0.78, 0.66, 0.5]);
  assert.equal(r.ok && r.quality, 0.5);

  ({ asked, r } = await run([200000, 190000, 180000, 150000]));
  assert.equal(asked.length, 4);
  assert.deepEqual(r, { ok: false, error: OWN_PICTURE_TEXTS.shrinkFailed });
});

test('a welcome sends, removes or leaves the own picture', () => {
  const cases = [
    ['', 'abc123abc123', '0.10.0', 'upload'],
    ['000000000000', 'abc123abc123', '0.10.0', 'upload'],
    ['abc123abc123', 'abc123abc123', '0.10.0', 'none'],
    ['abc123abc123', '', '0.10.0', 'remove'],
    ['', '', '0.10.0', 'none'],
    ['', 'abc123abc123', '0.3.9', 'none'],
    ['', 'abc123abc123', undefined, 'none'],
  ];
  for (const [server, own, version, want] of cases) assert.equal(syncAction(server, own, version), want, JSON.stringify([server, own, version]));
});

test('previews are asked once per address; a missing one is remembered, a failed request is not', async () => {
  const asked = [];
  const answers = new Map([
    ['https://a.example/', { url: 'https://a.example/', title: 'A' }],
    ['https://none.example/', null],
  ]);
  let release;
  const gate = new Promise((r) => (release = r));
  const map = new PreviewMap(async (url) => {
    asked.push(url);
    await gate;
    if (url === 'https://down.example/') throw new Error('offline');
    return answers.get(url);
  });
  const first = map.get('https://a.example/');
  const second = map.get('https://a.example/');
  const none = map.get('https://none.example/');
  const down = map.get('https://down.example/');
  assert.equal(map.state('https://a.example/'), 'pending');
  assert.equal(map.state('https://other.example/'), 'absent');
  release();
  assert.deepEqual(await first, { url: 'https://a.example/', title: 'A' });
  assert.equal(await second, await first);
  assert.equal(await none, null);
  assert.equal(await down, null);
  assert.equal(map.state('https://a.example/'), 'ready');
  assert.equal(map.state('https://none.example/'), 'none');
  assert.equal(map.state('https://down.example/'), 'absent');
  await map.get('https://none.example/');
  await map.get('https://down.example/');
  assert.deepEqual(asked.sort(), ['https://a.example/', 'https://down.example/', 'https://down.example/', 'https://none.example/']);
});

test('the picker lists screens and windows apart and preselects the first screen', () => {
  const list = [
    { id: 'w1', name: 'Окно', screen: false, thumbnail: '' },
    { id: 's1', name: 'Экран 1', screen: true, thumbnail: '' },
    { id: 's2', name: 'Экран 2', screen: true, thumbnail: '' },
    { id: '', name: 'без id', screen: true },
    null,
  ];
  const r = splitSources(list);
  assert.deepEqual(r.screens.map((s) => s.id), ['s1', 's2']);
  assert.deepEqual(r.windows.map((s) => s.id), ['w1']);
  assert.equal(r.initial, 's1');
  assert.equal(splitSources([{ id: 'w1', screen: false }]).initial, 'w1');
  assert.deepEqual(splitSources('nonsense'), { screens: [], windows: [], initial: '' });
});
