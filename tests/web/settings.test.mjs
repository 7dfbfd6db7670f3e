import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createPrefs, defaultSettings, KEYS, setPersonChoice, settingsFrom, stepScale } from '../../web/settings.js';
import { MemoryStorage } from './fakes.mjs';

test('a stored record is merged over the defaults, nested records field by field', () => {
  const s = settingsFrom({ theme: 'light', sounds: { message: true }, notify: { all: true } });
  assert.equal(s.theme, 'light');
  assert.equal(s.mode, 'vad');
  assert.deepEqual(s.sounds, { ...defaultSettings().sounds, message: true });
  assert.deepEqual(s.notify, { dm: true, mention: true, all: true });
  assert.deepEqual(settingsFrom(null), defaultSettings());
  assert.deepEqual(settingsFrom([1, 2]), defaultSettings());
});

test('old records are migrated', () => {
  const cases = [
    [{ noise: true }, { noise: 'rnnoise', hotkeys: [{ id: 'h-ptt', action: 'ptt', code: 'ControlRight' }] }],
    [{ noise: false, pttKey: 'KeyV' }, { noise: 'off', hotkeys: [{ id: 'h-ptt', action: 'ptt', code: 'KeyV' }] }],
    [{ hotkeys: 'x', pttKey: '' }, { hotkeys: [{ id: 'h-ptt', action: 'ptt', code: 'ControlRight' }] }],
    [{ hotkeys: [], pttKey: 'KeyV' }, { hotkeys: [] }],
  ];
  for (const [stored, want] of cases) {
    const s = settingsFrom(stored);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(s[k], v, `${JSON.stringify(stored)}: ${k}`);
    assert.equal('pttKey' in s, false);
  }
});

test('scales outside their lists count as 1; the scale steps through its list', () => {
  assert.equal(settingsFrom({ uiScale: 1.3, textScale: 2 }).uiScale, 1);
  assert.equal(settingsFrom({ uiScale: 1.3, textScale: 2 }).textScale, 1);
  assert.equal(settingsFrom({ uiScale: 1.25, textScale: 1.15 }).uiScale, 1.25);
  assert.equal(stepScale(1, 1), 1.1);
  assert.equal(stepScale(2, 1), 2);
  assert.equal(stepScale(0.8, -1), 0.8);
  assert.equal(stepScale(1.5, 0), 1);
});

test('unreadable stored values count as absent and storage errors are ignored', () => {
  const prefs = createPrefs(new MemoryStorage({ [KEYS.settings]: '{broken', [KEYS.nickname]: '"Аня"' }));
  assert.equal(prefs.get(KEYS.settings, 'none'), 'none');
  assert.equal(prefs.get(KEYS.nickname), 'Аня');
  const failing = createPrefs({
    getItem() {
      throw new Error('denied');
    },
    setItem() {
      throw new Error('full');
    },
    removeItem() {
      throw new Error('denied');
    },
  });
  assert.equal(failing.get(KEYS.people, 7), 7);
  failing.set(KEYS.people, {});
  failing.remove(KEYS.people);
});

test('per-person choices drop entries equal to the default and empty people', () => {
  let people = {};
  people = setPersonChoice(people, 'u1', 'volume', 150);
  people = setPersonChoice(people, 'u1', 'alias', 'Сестра');
  assert.deepEqual(people, { u1: { volume: 150, alias: 'Сестра' } });
  people = setPersonChoice(people, 'u1', 'volume', 100);
  assert.deepEqual(people, { u1: { alias: 'Сестра' } });
  people = setPersonChoice(people, 'u1', 'alias', '');
  assert.deepEqual(people, {});
});
