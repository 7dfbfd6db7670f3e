import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createDesktop, TEXTS, trayState } from '../../web/desktop.js';

const facts = (over = {}) => ({ connected: true, serverName: 'Дом', muted: false, deafened: false, speaking: false, room: '', sharing: false, ...over });

test('the tray state follows connection, deafen, mute and speaking, in that order', () => {
  const rows = [
    [{ connected: false, deafened: true, room: 'Общий', sharing: true }, 'offline', 'PELMAR — не подключено'],
    [{}, 'idle', 'PELMAR — Дом'],
    [{ room: 'Общий', speaking: true }, 'talk', 'PELMAR — говорите · Общий'],
    [{ room: 'Общий', muted: true, speaking: true }, 'muted', 'PELMAR — микрофон выключен · Общий'],
    [{ room: 'Общий', muted: true, deafened: true, sharing: true }, 'deafened', 'PELMAR — звук выключен · Общий · вы показываете экран'],
  ];
  for (const [over, kind, tooltip] of rows) {
    const s = trayState(facts(over));
    assert.equal(s.kind, kind, JSON.stringify(over));
    assert.equal(s.tooltip, tooltip);
  }
  assert.deepEqual(trayState(facts({ room: 'Общий', muted: true })), {
    kind: 'muted',
    tooltip: 'PELMAR — микрофон выключен · Общий',
    muted: true,
    deafened: false,
    sharing: false,
    inVoice: true,
  });
});

function fakeBridge({ taken = 1 } = {}) {
  const calls = [];
  const bridge = {
    calls,
    taken,
    tray: {
      setIcons: (icons) => calls.push(['setIcons', Object.keys(icons)]),
      setState: (s) => calls.push(['setState', s.kind]),
      onCommand: (cb) => (bridge.command = cb),
    },
    hotkeys: {
      configure: async (list) => {
        calls.push(['configure', list.length]);
        return list.length ? bridge.taken : 0;
      },
      onEvent: (cb) => (bridge.hotkey = cb),
    },
  };
  return bridge;
}

function env() {
  const log = { warnings: [], keys: [], commands: [], drawn: 0 };
  return {
    log,
    warn: (t) => log.warnings.push(t),
    onHotkey: (id, down) => log.keys.push([id, down]),
    onCommand: (c) => log.commands.push(c),
    drawIcons: () => (log.drawn++, { offline: 'a', idle: 'b', talk: 'c', muted: 'd', deafened: 'e' }),
  };
}

test('without a bridge nothing is drawn or called, and configuring takes nothing', async () => {
  const e = env();
  const d = createDesktop(null, e);
  d.setState(facts());
  assert.equal(await d.configureHotkeys([{ id: 'h-ptt', code: 'ControlRight' }]), 0);
  assert.equal(d.present, false);
  assert.equal(d.hookActive, false);
  assert.deepEqual(e.log, { warnings: [], keys: [], commands: [], drawn: 0 });
  // A shell with only part of the bridge is guarded the same way.
  const partial = createDesktop({ window: {} }, e);
  partial.setState(facts());
  assert.equal(await partial.configureHotkeys([{ id: 'x', code: 'F9' }]), 0);
  assert.equal(e.log.drawn, 0);
});

test('with a bridge: icons at start, tray state only on change, hook events and commands passed on', async () => {
  const b = fakeBridge();
  const e = env();
  const d = createDesktop(b, e);
  d.setState(facts());
  d.setState(facts());
  d.setState(facts({ muted: true }));
  b.hotkey('h-ptt', 1);
  b.command('stop-screen');
  assert.deepEqual(b.calls, [['setIcons', ['offline', 'idle', 'talk', 'muted', 'deafened']], ['setState', 'idle'], ['setState', 'muted']]);
  assert.deepEqual(e.log.keys, [['h-ptt', true]]);
  assert.deepEqual(e.log.commands, ['stop-screen']);
});

test('a shell that takes no bindings gets a warning and the hook counts as inactive', async () => {
  const b = fakeBridge({ taken: 0 });
  const e = env();
  const d = createDesktop(b, e);
  assert.equal(await d.configureHotkeys([{ id: 'h-ptt', code: 'ControlRight' }]), 0);
  assert.deepEqual(e.log.warnings, [TEXTS.hotkeysLocal]);
  assert.equal(d.hookActive, false);
  b.taken = 2;
  assert.equal(await d.configureHotkeys([{ id: 'h-ptt', code: 'ControlRight' }, { id: 'h-1', code: 'F9' }]), 2);
  assert.equal(d.hookActive, true);
  // Voice ended: the empty list is no failure.
  assert.equal(await d.configureHotkeys([]), 0);
  assert.equal(d.hookActive, false);
  assert.equal(e.log.warnings.length, 1);
});
