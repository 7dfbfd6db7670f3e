import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  ChannelLog,
  counterText,
  fitSize,
  formatSize,
  insertMention,
  isForMe,
  layoutMessages,
  loadsOlderOnScroll,
  longDate,
  mentionAt,
  mentions,
  messageActionKinds,
  messageRows,
  replySnippet,
  scrollAfterRender,
  sendable,
  suggestNames,
} from '../../web/chat-model.js';
import { can, fromState, roomTree, shownName, tabTitle } from '../../web/model.js';

const at = (min) => new Date(Date.UTC(2025, 2, 5, 9, 0) + min * 60000).toISOString();
const msg = (id, min, uid = 'u1', extra = {}) => ({ id, channelId: 'c', authorUid: uid, author: uid, text: id, at: at(min), ...extra });

test('history pages merge by id in time order; "more" follows the oldest page', () => {
  const log = new ChannelLog();
  const newest = Array.from({ length: 100 }, (_, i) => msg(`n${i}`, 50 + i));
  log.addPage({ channelId: 'c', messages: newest, before: '', more: true });
  assert.equal(log.more, true);
  log.add(msg('live', 500));
  log.addPage({ channelId: 'c', messages: [msg('o1', 1), msg('o2', 2), msg('n0', 50)], before: 'n0', more: false });
  assert.equal(log.more, false);
  assert.equal(log.messages.length, 103);
  assert.deepEqual(log.messages.slice(0, 3).map((m) => m.id), ['o1', 'o2', 'n0']);
  assert.equal(log.messages.at(-1).id, 'live');
  // A page that arrives late for an older "before" does not change "more".
  log.addPage({ channelId: 'c', messages: [], before: 'n5', more: true });
  assert.equal(log.more, false);

  log.add(msg('r', 600, 'u2', { replyTo: 'o1', reply: { id: 'o1', author: 'u1', text: 'o1' } }));
  log.edit({ ...log.get('o1'), text: 'changed', edited: true });
  log.edit(msg('unknown', 3));
  assert.equal(log.get('o1').text, 'changed');
  assert.equal(log.get('r').reply.text, 'changed', 'a quote follows the edit of its original');
  assert.equal(log.get('unknown'), null);
  log.remove('o1');
  assert.equal(log.get('o1'), null);
  assert.deepEqual(log.get('r').reply, { id: 'o1', gone: true });
});

test('messages group by day and by author within five minutes', () => {
  const day2 = new Date(Date.UTC(2025, 2, 6, 12, 0)).toISOString();
  const items = layoutMessages([msg('a', 0), msg('b', 4), msg('c', 10), msg('d', 11, 'u2'), msg('e', 12), { ...msg('f', 0), at: day2 }]);
  assert.deepEqual(
    items.map((i) => (i.kind === 'day' ? 'day' : `${i.message.id}${i.continuation ? '+' : ''}`)),
    ['day', 'a', 'b+', 'c', 'd', 'e', 'day', 'f'],
  );
  assert.match(longDate(at(0)), /^5 марта 2025/);
  // The rows a list draws: the day's label before its first message, each message once with its grouping.
  const rows = messageRows([msg('a', 0), msg('b', 4), { ...msg('f', 0), at: day2 }], { day: (label) => `day ${label}`, message: (m, cont) => `${m.id}${cont ? '+' : ''}` });
  assert.deepEqual(rows, [`day ${longDate(at(0))}`, 'a', 'b+', `day ${longDate(day2)}`, 'f']);
});

test('mentions, highlights and name suggestions', () => {
  assert.equal(mentions('привет, @аня!', 'Аня'), true);
  assert.equal(mentions('@Анна Каренина пришла', 'Анна Каренина'), true);
  assert.equal(mentions('@анятка', 'Аня'), false);
  assert.equal(mentions('аня', 'Аня'), false);
  const me = { uid: 'me', name: 'Аня' };
  assert.equal(isForMe(msg('x', 0, 'u2', { text: 'эй @Аня' }), me), true);
  assert.equal(isForMe(msg('x', 0, 'u2', { text: 'ответ', reply: { id: 'q', authorUid: 'me' } }), me), true);
  assert.equal(isForMe(msg('x', 0, 'me', { text: '@Аня' }), me), false);

  assert.deepEqual(mentionAt('привет @ан', 10), { start: 7, query: 'ан' });
  assert.deepEqual(mentionAt('@', 1), { start: 0, query: '' });
  assert.equal(mentionAt('mail@host', 9), null);
  assert.equal(mentionAt('@аня ', 5), null);
  const people = ['Аня', 'Андрей', 'Антон', 'Алла', 'Анфиса', 'Анри', 'Ань', 'Борис'].map((n, i) => ({ uid: `u${i}`, name: n, shown: n }));
  people.push({ uid: 'u9', name: 'Zed', shown: 'Анастасия' });
  assert.deepEqual(suggestNames(people, 'ан').map((p) => p.name), ['Аня', 'Андрей', 'Антон', 'Анфиса', 'Анри', 'Ань']);
  assert.deepEqual(suggestNames(people, 'анаст').map((p) => p.name), ['Zed']);
  assert.deepEqual(insertMention('hi @ан x', 3, 6, 'Аня'), { text: 'hi @Аня  x', caret: 8 });
});

test('composer texts: counter, limits, reply snippets, sizes', () => {
  assert.equal(counterText('я'.repeat(3500)), '');
  assert.equal(counterText('я'.repeat(3501)), '3501 / 4000');
  assert.equal(counterText('😀'.repeat(3600)), '3600 / 4000', 'characters, not UTF-16 units');
  assert.equal(sendable('   '), false);
  assert.equal(sendable(' ' + 'я'.repeat(4000) + ' '), true);
  assert.equal(sendable('я'.repeat(4001)), false);
  assert.equal(replySnippet({ id: 'x', gone: true }), 'сообщение удалено');
  assert.equal(replySnippet({ id: 'x', text: '', file: true }), 'файл');
  assert.equal(replySnippet({ id: 'x', text: ' a\n\nb ' }), 'a b');
  assert.equal(formatSize(10), '1 КБ');
  assert.equal(formatSize(512 * 1024), '512 КБ');
  assert.equal(formatSize(5.25 * 1024 * 1024), '5,3 МБ');
  assert.deepEqual(fitSize(4000, 3000), { width: 420, height: 315 });
  assert.deepEqual(fitSize(1000, 4000), { width: 80, height: 320 });
  assert.deepEqual(fitSize(200, 100), { width: 200, height: 100 });
  assert.deepEqual(fitSize(0, 0), { width: 420, height: 320 });
});

test('room tree: layout order, voice members, collapsed categories keep the selected and the voice room', () => {
  const server = fromState({
    categories: [{ id: 'main', name: 'Общение' }, { id: 'voice', name: 'Голосовые' }],
    channels: [
      { id: 'general', categoryId: 'main', name: 'общий', kind: 'text' },
      { id: 'ideas', categoryId: 'main', name: 'идеи', kind: 'text' },
      { id: 'lounge', categoryId: 'voice', name: 'Гостиная', kind: 'voice' },
      { id: 'focus', categoryId: 'voice', name: 'Тихая комната', kind: 'voice' },
      { id: 'loose', categoryId: 'gone', name: 'без категории', kind: 'text' },
    ],
    members: [{ id: 's1', uid: 'a', name: 'A', voiceChannel: 'lounge' }, { id: 's2', uid: 'b', name: 'B', voiceChannel: '' }],
    me: { perms: ['kick'], scopes: { general: ['view', 'text'] } },
  });
  const show = (groups) => groups.map((g) => `${g.category?.id ?? '-'}${g.collapsed ? '(c)' : ''}:${g.channels.map((c) => c.channel.id + (c.members.length ? `[${c.members.map((m) => m.uid)}]` : '')).join(',')}`);
  assert.deepEqual(show(roomTree(server)), ['-:loose', 'main:general,ideas', 'voice:lounge[a],focus']);
  assert.deepEqual(show(roomTree(server, { collapsed: new Set(['main', 'voice']), selected: 'ideas', voiceChannel: 'focus' })), ['-:loose', 'main(c):ideas', 'voice(c):focus']);
  assert.equal(server.maxUploadMB, 25);
  assert.equal(can(server, 'kick'), true);
  assert.equal(can(server, 'text', 'general'), true);
  assert.equal(can(server, 'text', 'ideas'), false);
  assert.equal(shownName({ uid: 'a', alias: 'Алиас', name: 'Имя' }, { a: { alias: 'Своя метка' } }), 'Своя метка');
  assert.equal(shownName({ uid: 'a', alias: 'Алиас', name: 'Имя' }, {}), 'Алиас');
  assert.equal(shownName({ uid: 'a', alias: '', name: 'Имя' }), 'Имя');
});

test('message actions follow authorship and rights', () => {
  const own = { authorUid: 'me', text: 'привет' };
  const ownFile = { authorUid: 'me', text: '' };
  const other = { authorUid: 'them', text: 'привет' };
  for (const [m, rights, kinds] of [
    [own, { canReply: true, canManage: false }, ['reply', 'copy', 'edit', 'remove']],
    [ownFile, { canReply: true, canManage: false }, ['reply', 'copy', 'remove']],
    [other, { canReply: true, canManage: false }, ['reply', 'copy']],
    [other, { canReply: false, canManage: true }, ['copy', 'remove']],
  ]) assert.deepEqual(messageActionKinds(m, { uid: 'me', ...rights }), kinds);
});

test('the list keeps its place when older messages arrive and sticks to the bottom otherwise', () => {
  assert.equal(scrollAfterRender({ stick: true, olderArrived: true, prevTop: 0, prevHeight: 1000, height: 3000 }), 3000);
  assert.equal(scrollAfterRender({ stick: false, olderArrived: true, prevTop: 40, prevHeight: 1000, height: 3000 }), 2040);
  assert.equal(scrollAfterRender({ stick: false, olderArrived: false, prevTop: 40, prevHeight: 1000, height: 1200 }), null);
});

test('scrolling near the top asks for the older page only for the list as drawn', () => {
  const newest = new ChannelLog();
  newest.addPage({ channelId: 'c', messages: [msg('n0', 50), msg('n1', 51)], before: '', more: true });
  const busy = new ChannelLog();
  busy.addPage({ channelId: 'c', messages: [msg('n0', 50)], before: '', more: true });
  busy.loadingOlder = Promise.resolve();
  const whole = new ChannelLog();
  whole.addPage({ channelId: 'c', messages: [msg('n0', 50)], before: '', more: false });
  for (const [what, log, drawnFirst, top, wanted] of [
    ['reader near the top of the drawn page', newest, 'n0', 100, true],
    ['reader further down', newest, 'n0', 900, false],
    // The page has arrived, the placeholder it replaces is still drawn.
    ['page arrived, not drawn yet', newest, '', 0, false],
    // An older page has arrived above what is drawn.
    ['older page arrived, not drawn yet', newest, 'n1', 0, false],
    ['a page already on its way', busy, 'n0', 0, false],
    ['nothing older', whole, 'n0', 0, false],
    ['no history yet', new ChannelLog(), '', 0, false],
    ['no channel', undefined, '', 0, false],
  ]) assert.equal(loadsOlderOnScroll(log, drawnFirst, top, 400), wanted, what);
});

test('the tab title counts unread messages', () => {
  for (const [name, n, title] of [
    ['Клуб', 0, 'Клуб — PELMAR'],
    ['Клуб', 3, '(3) Клуб — PELMAR'],
    ['', 1, '(1) PELMAR'],
    ['Клуб', 5000, '(999+) Клуб — PELMAR'],
  ]) assert.equal(tabTitle(name, n), title);
});
