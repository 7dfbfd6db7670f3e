import assert from 'node:assert/strict';
import { test } from 'node:test';

import { commentProblem, commentsLabel, PostFeed, postProblem, TEXTS } from '../../web/posts-model.js';

const at = (min) => new Date(Date.UTC(2026, 11, 1, 9, 0) + min * 60000).toISOString();
const post = (id, min, extra = {}) => ({ id, channelId: 'f', authorUid: 'u', author: 'u', title: id, text: '', at: at(min), edited: false, comments: 0, ...extra });
const comment = (id, postId, min) => ({ id, postId, authorUid: 'u', author: 'u', text: id, at: at(min) });

test('pages merge newest first; "more" follows the oldest page; live posts join only a loaded feed', () => {
  const feed = new PostFeed();
  assert.equal(feed.put(post('early', 100), { isNew: true }), false, 'nothing is shown before the first page');
  feed.addPage({ posts: [post('p3', 3), post('p2', 2)], before: '', more: true });
  assert.equal(feed.more, true);
  feed.addPage({ posts: [post('p1', 1)], before: 'p2', more: false });
  assert.equal(feed.more, false);
  // A late answer for another "before" changes nothing.
  feed.addPage({ posts: [], before: 'p3', more: true });
  assert.equal(feed.more, false);
  assert.equal(feed.put(post('p4', 4), { isNew: true }), true);
  assert.deepEqual(feed.posts.map((p) => p.id), ['p4', 'p3', 'p2', 'p1']);
  assert.equal(feed.oldest.id, 'p1');

  assert.equal(feed.put(post('p2', 2, { title: 'new', edited: true })), true);
  assert.equal(feed.get('p2').title, 'new');
  assert.equal(feed.put(post('unknown', 9)), false, 'an edit of a post not loaded is not added');
  feed.remove('p3');
  assert.deepEqual(feed.posts.map((p) => p.id), ['p4', 'p2', 'p1']);

  // Posts of the same instant keep the order the server gave (ids are random).
  const same = new PostFeed();
  same.addPage({ posts: [post('zz', 5), post('aa', 5), post('mm', 5)], before: '', more: true });
  same.addPage({ posts: [post('yy', 5), post('bb', 5)], before: 'mm', more: false });
  same.put(post('cc', 5), { isNew: true });
  same.put(post('aa', 5, { title: 'edited' }));
  assert.deepEqual(same.posts.map((p) => p.id), ['cc', 'zz', 'aa', 'mm', 'yy', 'bb']);
});

test('comment counts follow comments and deletions, before and after the thread is loaded', () => {
  const feed = new PostFeed();
  feed.addPage({ posts: [post('p', 0, { comments: 2 })], before: '', more: false });
  feed.addComment(comment('c3', 'p', 3));
  feed.addComment(comment('c3', 'p', 3)); // the same event twice counts once
  assert.equal(feed.get('p').comments, 3);
  feed.removeComment('p', 'c1');
  assert.equal(feed.get('p').comments, 2);

  // The thread arrives: its length is the count from now on; live ones stay.
  feed.setComments('p', [comment('c2', 'p', 2)]);
  assert.deepEqual(feed.thread('p').list.map((c) => c.id), ['c2', 'c3']);
  assert.equal(feed.get('p').comments, 2);
  feed.removeComment('p', 'c2');
  feed.removeComment('p', 'c2');
  assert.equal(feed.get('p').comments, 1);
  // An edit carries the server's count; with the thread loaded, the thread decides.
  feed.put(post('p', 0, { comments: 7, edited: true }));
  assert.equal(feed.get('p').comments, 1);
  // Counts never go below zero; events for unknown posts are harmless.
  feed.removeComment('p', 'c3');
  feed.removeComment('p', 'c3');
  assert.equal(feed.get('p').comments, 0);
  feed.addComment(comment('x', 'nope', 1));
  feed.removeComment('nope', 'x');
  assert.deepEqual([commentsLabel(0), commentsLabel(3)], ['Комментировать', 'Комментарии · 3']);
});

test('what may be sent: titles, texts and comments by characters, and never an empty post', () => {
  const rows = [
    [{ title: 'ж'.repeat(120), text: 'я'.repeat(20000) }, ''],
    [{ title: 'ж'.repeat(121) }, TEXTS.badPost],
    [{ title: 'т', text: 'я'.repeat(20001) }, TEXTS.badPost],
    [{ title: '  ', text: '\n' }, TEXTS.badPost],
    [{ hasFile: true }, ''],
    [{ title: '😀'.repeat(120) }, ''],
  ];
  for (const [input, want] of rows) assert.equal(postProblem(input), want, JSON.stringify(input).slice(0, 60));
  assert.equal(commentProblem('   '), TEXTS.badComment);
  assert.equal(commentProblem('x'.repeat(4000)), '');
  assert.equal(commentProblem('x'.repeat(4001)), TEXTS.badComment);
});
