import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pairChildren, signature } from '../../web/tree-patch.js';

test('children pair with old ones of the same signature, first with first, each old one once', () => {
  for (const [old, fresh, want] of [
    // Nothing changed: every node is its old self.
    [['a', 'b', 'c'], ['a', 'b', 'c'], [0, 1, 2]],
    // A room moved up: the same nodes, in the new order.
    [['a', 'b', 'c'], ['c', 'a', 'b'], [2, 0, 1]],
    // One went, one came: the rest stay, the newcomer is new.
    [['a', 'b', 'c'], ['a', 'd', 'c'], [0, -1, 2]],
    // Twins (the same person in two windows) take the old ones in order.
    [['p', 'p', 'q'], ['q', 'p', 'p', 'p'], [2, 0, 1, -1]],
    [[], ['a'], [-1]],
    [['a'], [], []],
  ])
    assert.deepEqual(pairChildren(old, fresh), want, `${old} → ${fresh}`);
});

/** Just enough of an element for signature(). */
function el(tag, { cls = '', data = {}, first = null } = {}) {
  return { nodeType: 1, tagName: tag, dataset: data, firstElementChild: first, getAttribute: (n) => (n === 'class' ? cls : null) };
}

test('keys: rooms, categories and people by their ids, avatars by their picture, their wrappers by the head they hold, lists and the rest by tag and classes', () => {
  const room = (id, cls = 'room') => el('BUTTON', { cls, data: { channel: id } });
  const person = (uid, cls = 'person') => el('LI', { cls, data: { uid } });
  for (const [a, b, same] of [
    // A room stays itself when it gets selected or unread.
    [room('lounge'), room('lounge', 'room room-selected room-unread'), true],
    [room('lounge'), room('hall'), false],
    [person('u1'), person('u1', 'person person-speaking'), true],
    [person('u1'), person('u2'), false],
    // The list item around a room button is that room's.
    [el('LI', { cls: 'room-item', first: room('lounge') }), el('LI', { cls: 'room-item', first: room('lounge', 'room room-selected') }), true],
    [el('LI', { cls: 'room-item', first: room('lounge') }), el('LI', { cls: 'room-item', first: room('hall') }), false],
    // A room's people list is not known by whoever comes first in it.
    [el('UL', { cls: 'room-members', first: person('u1') }), el('UL', { cls: 'room-members', first: person('u2') }), true],
    [el('DIV', { cls: 'room-group', first: el('BUTTON', { cls: 'category', data: { category: 'c1' } }) }), el('DIV', { cls: 'room-group', first: el('UL', { cls: 'room-list' }) }), false],
    // An avatar is known by its picture, whether or not it has loaded yet.
    [el('SPAN', { cls: 'avatar avatar-small avatar-with-picture', data: { picture: 'k1' } }), el('SPAN', { cls: 'avatar avatar-small', data: { picture: 'k1' } }), true],
    [el('SPAN', { cls: 'avatar', data: { picture: 'k1' } }), el('SPAN', { cls: 'avatar', data: { picture: 'k2' } }), false],
    [el('SPAN', { cls: 'avatar', data: { picture: 'k1' } }), el('SPAN', { cls: 'avatar' }), false],
    // Unkeyed: the same kind of thing only.
    [el('SPAN', { cls: 'room-dot' }), el('SPAN', { cls: 'room-mention' }), false],
    [el('SPAN', { cls: 'room-name' }), el('SPAN', { cls: 'room-name' }), true],
    [{ nodeType: 3 }, { nodeType: 3 }, true],
    [{ nodeType: 3 }, el('SPAN'), false],
  ])
    assert.equal(signature(a) === signature(b), same, `${signature(a)} / ${signature(b)}`);
});
