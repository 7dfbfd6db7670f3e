import assert from 'node:assert/strict';
import { test } from 'node:test';

import { attempts, incomingName, isPhoto, jpegName, MAX_BYTES, PASTED_NAME, preparePhoto } from '../../web/photo-encode.js';

const MiB = 1024 * 1024;

// An encoder whose output size follows a rule of the test, recording each attempt.
function fakeIO(dims, sizeOf) {
  const tried = [];
  return {
    tried,
    measure: async () => dims,
    encode: async (step) => {
      tried.push(step);
      return { size: sizeOf(step, tried.length), step };
    },
  };
}

test('which files are re-encoded, and which are sent as they are', async () => {
  const rows = [
    // [what, file, dims, expected: reencoded?, attempts made]
    ['small PNG kept', { type: 'image/png', size: 1.5 * MiB, name: 'a.png' }, { width: 2048, height: 100 }, false, 0],
    ['PNG one byte over 1.5 MiB', { type: 'image/png', size: 1.5 * MiB + 1, name: 'a.png' }, { width: 100, height: 100 }, true, 1],
    ['PNG wider than 2048', { type: 'image/png', size: 1000, name: 'a.png' }, { width: 2049, height: 10 }, true, 1],
    ['small JPEG still re-encoded (strips metadata)', { type: 'image/jpeg', size: 1000, name: 'a.jpeg' }, { width: 10, height: 10 }, true, 1],
    ['WebP', { type: 'image/webp', size: 1000, name: 'a.webp' }, { width: 10, height: 10 }, true, 1],
    ['BMP', { type: 'image/bmp', size: 1000, name: 'a.bmp' }, { width: 10, height: 10 }, true, 1],
    ['GIF unchanged', { type: 'image/gif', size: 9 * MiB, name: 'a.gif' }, { width: 4000, height: 4000 }, false, 0],
    ['other file unchanged', { type: 'application/pdf', size: 9 * MiB, name: 'a.pdf' }, null, false, 0],
  ];
  for (const [what, file, dims, reencoded, made] of rows) {
    const io = fakeIO(dims, () => 1000);
    const r = await preparePhoto(file, io);
    assert.equal(r.reencoded, reencoded, what);
    assert.equal(io.tried.length, made, what);
    if (!reencoded) assert.equal(r.file, file, what);
  }
  assert.equal(isPhoto('IMAGE/JPEG'), true);
});

test('the attempts scale to 2048, try PNG first for a PNG, then JPEG at 0.87 shrinking by 0.75', () => {
  const steps = attempts({ type: 'image/png', width: 4096, height: 3072 });
  assert.equal(steps.length, 5);
  assert.deepEqual(steps[0], { width: 2048, height: 1536, type: 'image/png' });
  assert.deepEqual(steps[1], { width: 1536, height: 1152, type: 'image/jpeg', quality: 0.87 });
  assert.deepEqual(steps.slice(2).map((s) => s.width), [1152, 864, 648]);
  assert.deepEqual(attempts({ type: 'image/jpeg', width: 800, height: 600 })[0], { width: 800, height: 600, type: 'image/jpeg', quality: 0.87 });
});

test('the first result of at most 4 MiB is taken; when none fits the file goes unchanged', async () => {
  const file = { type: 'image/png', size: 20 * MiB, name: 'снимок.экрана.png' };
  // Over the limit twice, then exactly at it.
  const io = fakeIO({ width: 5000, height: 5000 }, (_, n) => (n < 3 ? MAX_BYTES + 1 : MAX_BYTES));
  const r = await preparePhoto(file, io);
  assert.equal(io.tried.length, 3);
  assert.equal(r.reencoded, true);
  assert.equal(r.file.step, io.tried[2]);
  assert.equal(r.name, 'снимок.экрана.jpg');

  // A PNG that fits on its first (PNG) attempt keeps its name.
  const png = await preparePhoto(file, fakeIO({ width: 3000, height: 10 }, () => 10));
  assert.equal(png.name, 'снимок.экрана.png');

  const never = fakeIO({ width: 5000, height: 5000 }, () => MAX_BYTES + 1);
  const kept = await preparePhoto(file, never);
  assert.equal(never.tried.length, 5);
  assert.deepEqual([kept.reencoded, kept.file, kept.name], [false, file, file.name]);

  // A picture the browser cannot decode, or an encoder that fails, leaves it unchanged.
  assert.equal((await preparePhoto(file, { measure: async () => null, encode: async () => ({ size: 1 }) })).file, file);
  assert.equal((await preparePhoto(file, { measure: async () => ({ width: 9000, height: 9000 }), encode: async () => null })).file, file);
});

test('names: ".jpg" for a re-encoded JPEG, a name for a pasted picture', () => {
  for (const [given, want] of [
    ['photo.jpeg', 'photo.jpg'],
    ['photo.PNG', 'photo.jpg'],
    ['noext', 'noext.jpg'],
    ['.hidden', '.hidden.jpg'],
  ])
    assert.equal(jpegName(given), want);
  assert.equal(incomingName('', { pasted: true }), PASTED_NAME);
  assert.equal(incomingName('image.png', { pasted: true }), PASTED_NAME);
  assert.equal(incomingName('отчёт.png', { pasted: true }), 'отчёт.png');
  assert.equal(incomingName('image.png'), 'image.png');
});
