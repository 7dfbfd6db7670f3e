import assert from 'node:assert/strict';
import { test } from 'node:test';

import { favoritesFrom, favoriteTitle, searchDirectory, statusLine, withEdited, withFavorite } from '../../web/favorites.js';

const A = 'https://a.example.com';
const B = 'http://127.0.0.1:7700';

test('favourites are added, renamed and moved by origin, never twice', () => {
  let list = favoritesFrom([null, { nick: 'no origin' }, { origin: A, label: '', name: 'Сервер А', status: '3/10 · 5 мс', avatar: 'v1' }]);
  assert.equal(list.length, 1);

  assert.deepEqual(withFavorite(list, { origin: A }), { error: 'Этот сервер уже в избранном' });
  list = /** @type {any} */ (withFavorite(list, { origin: B, nick: '  Вера ', identityId: 'id1' })).list;
  assert.deepEqual(list[1], { origin: B, nick: 'Вера', name: '', label: '', identityId: 'id1', avatar: '', status: '' });

  // Moving onto another favourite's origin is refused; a label alone keeps what was learnt.
  assert.ok('error' in withEdited(list, A, { label: 'x', newOrigin: B }));
  const renamed = /** @type {any} */ (withEdited(list, A, { label: `  ${'я'.repeat(60)} `, newOrigin: A })).list;
  assert.equal(renamed[0].label, 'я'.repeat(48));
  assert.equal(renamed[0].status, '3/10 · 5 мс');
  const moved = /** @type {any} */ (withEdited(list, A, { label: '', newOrigin: 'https://c.example.com' })).list;
  assert.deepEqual([moved[0].origin, moved[0].name, moved[0].status, moved[0].avatar], ['https://c.example.com', '', '', '']);
  assert.equal(list[0].origin, A, 'the old list is left as it was');
});

test('titles, status lines and the public list search', () => {
  for (const [f, title] of [
    [{ origin: A, label: 'Мой', name: 'Сервер' }, 'Мой'],
    [{ origin: A, label: '', name: 'Сервер' }, 'Сервер'],
    [{ origin: B, label: '', name: '' }, '127.0.0.1:7700'],
  ]) assert.equal(favoriteTitle(f), title);

  assert.equal(statusLine(null, 10), 'нет ответа');
  assert.equal(statusLine({ users: 2, maxUsers: 50 }, 12.6), '2/50 · 13 мс');
  assert.equal(statusLine({ password: true }, 1), 'с паролем · 0/0 · 1 мс');

  const servers = [{ name: 'Клуб', description: 'Игры', address: 'club.example.com' }, { name: 7, description: null, address: 'Игровой.рф' }, { name: 'Другой' }];
  assert.deepEqual(searchDirectory(servers, ' ИГР').map((s) => s.address), ['club.example.com', 'Игровой.рф']);
  assert.equal(searchDirectory(servers, '').length, 3);
});
