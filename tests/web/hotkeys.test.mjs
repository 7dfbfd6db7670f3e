import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Capture, comboLabel, hookBindings, HotkeyRouter, matches, mouseCode, newBindingId } from '../../web/hotkeys.js';

const key = (code, extra = {}) => ({ code, key: extra.key ?? '', ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...extra });

test('a binding matches its code with equal modifiers, ignoring the flag the key itself sets', () => {
  const rows = [
    // binding, event, matches
    [{ code: 'ControlRight' }, key('ControlRight', { ctrlKey: true }), true],
    [{ code: 'ControlRight' }, key('ControlLeft', { ctrlKey: true }), false],
    [{ code: 'ControlRight' }, key('ControlRight', { ctrlKey: true, shiftKey: true }), false],
    [{ code: 'ShiftLeft', ctrl: true }, key('ShiftLeft', { ctrlKey: true, shiftKey: true }), true],
    [{ code: 'KeyK', ctrl: true, shift: true }, key('KeyK', { ctrlKey: true, shiftKey: true }), true],
    [{ code: 'KeyK', ctrl: true, shift: true }, key('KeyK', { ctrlKey: true }), false],
    [{ code: 'KeyK' }, key('KeyK', { altKey: true }), false],
    [{ code: 'KeyK', meta: true }, key('KeyK'), false],
    [{ code: 'Mouse4' }, key('Mouse4'), true],
    [{ code: '' }, key(''), false],
  ];
  for (const [b, ev, want] of rows) assert.equal(matches(/** @type {any} */ (b), ev), want, `${JSON.stringify(b)} vs ${ev.code}`);
});

function router(bindings) {
  const log = [];
  let t = 1000;
  const r = new HotkeyRouter({
    bindings: () => bindings,
    onPress: (a) => log.push(`press ${a}`),
    onHold: (a, held) => log.push(`${held ? 'hold' : 'release'} ${a}`),
    now: () => t,
  });
  return { r, log, tick: (ms) => (t += ms) };
}

test('presses fire once per hold, repeats are ignored, hold actions report hold and release', () => {
  const { r, log, tick } = router([
    { id: 'h-ptt', action: 'ptt', code: 'ControlRight' },
    { id: 'h-2', action: 'ptt', code: 'Mouse4' },
    { id: 'h-3', action: 'mute', code: 'KeyM', ctrl: true },
  ]);
  assert.equal(r.keyDown(key('ControlRight', { ctrlKey: true })), true);
  r.keyDown(key('ControlRight', { ctrlKey: true, repeat: true }));
  r.keyDown(key('Mouse4'));
  assert.equal(r.held('ptt'), true);
  r.keyUp(key('ControlRight'));
  assert.equal(r.held('ptt'), true, 'the mouse button still holds it');
  tick(50);
  r.keyUp(key('Mouse4'));
  assert.equal(r.held('ptt'), false);
  assert.equal(r.releasedAt('ptt'), 1050);
  r.keyDown(key('KeyM', { ctrlKey: true }));
  r.keyDown(key('KeyM', { ctrlKey: true })); // still held: no second toggle
  r.keyUp(key('KeyM'));
  r.keyDown(key('KeyM', { ctrlKey: true }));
  assert.deepEqual(log, ['hold ptt', 'release ptt', 'press mute', 'press mute']);
});

test('in a text field plain bindings leave character keys alone and nothing is default-prevented', () => {
  const { r, log } = router([
    { id: 'a', action: 'mute', code: 'KeyM' },
    { id: 'b', action: 'deafen', code: 'KeyD', ctrl: true },
    { id: 'c', action: 'ptt', code: 'ControlRight' },
  ]);
  const rows = [
    // event, in text field, prevent, fired
    [key('KeyM', { key: 'm' }), true, false, []],
    [key('KeyM', { key: 'm' }), false, true, ['press mute']],
    [key('KeyD', { key: 'd', ctrlKey: true }), true, false, ['press deafen']],
    [key('ControlRight', { key: 'Control', ctrlKey: true }), true, false, ['hold ptt']],
    [key('KeyX', { key: 'x' }), false, false, []],
  ];
  for (const [ev, inText, prevent, fired] of rows) {
    log.length = 0;
    assert.equal(r.keyDown(ev, { inText }), prevent, `${ev.code} in text ${inText}`);
    assert.deepEqual(log, fired, `${ev.code} in text ${inText}`);
    r.releaseAll();
  }
});

test('the system-wide hook presses and releases by binding id, and releaseAll lets go of everything', () => {
  const { r, log } = router([
    { id: 'h-ptt', action: 'ptt', code: 'ControlRight' },
    { id: 'h-m', action: 'ptm', code: 'KeyQ' },
    { id: 'h-s', action: 'screen', code: 'KeyS', alt: true },
  ]);
  r.hookEvent('h-ptt', true);
  r.hookEvent('h-ptt', true);
  r.hookEvent('h-s', true);
  r.hookEvent('nope', true);
  r.keyDown(key('KeyQ'));
  r.releaseAll();
  r.hookEvent('h-ptt', false); // already released: nothing more
  assert.deepEqual(log, ['hold ptt', 'press screen', 'hold ptm', 'release ptt', 'release ptm']);
  assert.equal(r.held('ptt') || r.held('ptm'), false);
});

test('capturing: a key with its modifiers, a modifier alone on release, mouse buttons 3 to 5, Escape cancels', () => {
  const c1 = new Capture();
  assert.equal(c1.keyDown(key('ControlLeft', { ctrlKey: true })), null);
  assert.deepEqual(c1.keyDown(key('KeyK', { ctrlKey: true, shiftKey: true })), {
    combo: { code: 'KeyK', ctrl: true, shift: true, alt: false, meta: false },
  });

  const c2 = new Capture();
  assert.equal(c2.keyDown(key('ShiftRight', { shiftKey: true })), null);
  assert.equal(c2.keyUp(key('ControlLeft')), null, 'another key going up is not the captured modifier');
  assert.deepEqual(c2.keyUp(key('ShiftRight')), { combo: { code: 'ShiftRight', ctrl: false, shift: false, alt: false, meta: false } });

  const c3 = new Capture();
  assert.deepEqual(c3.keyDown(key('Escape')), { cancel: true });
  assert.equal(c3.mouseDown({ button: 0 }), null);
  assert.equal(c3.mouseDown({ button: 2 }), null);
  assert.deepEqual(c3.mouseDown({ button: 4, altKey: true }), { combo: { code: 'Mouse5', ctrl: false, shift: false, alt: true, meta: false } });
  assert.deepEqual([1, 3, 4].map(mouseCode), ['Mouse3', 'Mouse4', 'Mouse5']);
});

test('ids, labels and the list for the system-wide hook', () => {
  assert.equal(newBindingId(() => '0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0'), 'h-0f1e2d3c');
  assert.match(newBindingId(), /^h-[0-9a-f]{8}$/);
  assert.equal(comboLabel({ code: 'KeyK', ctrl: true, shift: true }), 'Ctrl + Shift + K');
  assert.equal(comboLabel({ code: 'ControlRight' }), 'Правый Ctrl');
  assert.deepEqual(
    hookBindings([{ id: 'a', action: 'ptt', code: '' }, { id: 'b', action: 'mute', code: 'F9', alt: true }]),
    [{ id: 'b', action: 'mute', code: 'F9', ctrl: false, shift: false, alt: true, meta: false }],
  );
});
