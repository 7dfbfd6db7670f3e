// Direct conversations in the page: the list under "Личные сообщения", the
// open conversation with its composer, encrypted files and the safety code.
// The cryptography is dm-crypto.js; this module moves messages between it,
// the connection and the screen.
import { filesOf } from './attach.js';
import { clock, counterText, fitSize, formatSize, fullTime, loadsOlderOnScroll, messageRows } from './chat-model.js';
import { ask } from './dialogs.js';
import {
  ENCRYPTED_NAME,
  encryptFile,
  encryptMessage,
  fileDescriptor,
  fileKind,
  localType,
  MAX_TEXT,
  openMessage,
  opensAtOnce,
  PeerKeys,
  peerOf,
  safetyCode,
  decryptFile,
  TEXTS as CRYPTO_TEXTS,
} from './dm-crypto.js';
import { Conversation, dmKey, dmPeerOf, PeerList } from './dm-model.js';
import { $, atBottom, autosize, avatar, h, icon, iconButton, syncChildren } from './dom.js';
import { renderMarkdown } from './markdown.js';
import { notify, notifyError, systemNotify } from './notices.js';
import { uploadFile, UPLOAD_TEXTS } from './upload.js';
import { charCount, toBase64 } from './util.js';

const TEXTS = {
  newFrom: (name) => `Личное сообщение от ${name}`,
  notifyFailed: 'Не удалось расшифровать',
  notifyFile: 'файл',
  safety: 'Код безопасности',
  safetyOk: 'Понятно',
  encrypted: (size) => `${size} · зашифрован`,
  clickToDecrypt: 'Нажмите, чтобы расшифровать',
  decrypting: 'расшифровка…',
  decrypted: (size) => `${size} · расшифрован, скачать`,
  earlier: 'Показать сообщения раньше',
  loading: 'Загрузка…',
  startNote: 'Начало личной переписки. Сообщения шифруются на ваших устройствах: сервер хранит их, но прочитать не может.',
  topic: 'Личная переписка · шифруется на устройствах',
  placeholder: (name) => `Личное сообщение · ${name}`,
  offline: 'Нет подключения к серверу',
  attach: 'Прикрепить файл',
  send: 'Отправить',
  cancelUpload: 'Отменить',
  dropFile: 'Убрать файл',
  online: 'В сети',
  unread: 'Новые сообщения',
  someone: 'Собеседник',
  netError: 'Сервер не принял запрос: нет связи или он перезапускается. Попробуйте ещё раз.',
};

/**
 * Shows a decrypted file from its local address: a picture, a player or a
 * download link. The one place that decides, so the media viewers can take
 * it over.
 * @param {import('./app.js').App} app
 * @param {import('./dm-crypto.js').FileDescriptor} d
 * @param {string} url  object URL of the plaintext
 */
export function decryptedView(app, d, url) {
  switch (fileKind(d.mime)) {
    case 'image': {
      const size = fitSize(d.width, d.height);
      return h('img', {
        class: 'dm-file-image',
        src: url,
        alt: d.name,
        width: size.width,
        height: size.height,
        on: { click: () => (app.openPicture ? app.openPicture(url, d.name) : window.open(url, '_blank', 'noopener')) },
      });
    }
    case 'video':
      return h('video', { class: 'dm-file-video', src: url, controls: true, preload: 'metadata' });
    case 'audio':
      return h('audio', { class: 'dm-file-audio', src: url, controls: true, preload: 'metadata' });
    default:
      return h(
        'a',
        { class: 'attachment dm-file-download', href: url, download: d.name },
        icon('export', 'attachment-icon'),
        h('span', { class: 'attachment-name', text: d.name }),
        h('span', { class: 'attachment-size', text: TEXTS.decrypted(formatSize(d.size)) }),
      );
  }
}

/** The size of a picture file, or zeros when it is none or unreadable. */
async function pictureSize(file) {
  if (!String(file.type).startsWith('image/') || typeof createImageBitmap !== 'function') return { width: 0, height: 0 };
  try {
    const bmp = await createImageBitmap(file);
    const size = { width: bmp.width, height: bmp.height };
    bmp.close();
    return size;
  } catch {
    return { width: 0, height: 0 };
  }
}

/**
 * @param {import('./app.js').App} app
 * @param {Array<Record<string, any>>} [backlog]  messages that came before this module
 */
export function mountDirect(app, backlog = []) {
  /** Incremented by every welcome and identity switch: late results of older ones are dropped. */
  let generation = 0;
  const keys = new PeerKeys({
    fetchKeys: async (uid) => (await app.conn.request({ type: 'user_keys', uid }, { expect: 'user_keys' })).keys,
    own: () => app.identities.active,
  });
  /** @type {Map<string, Conversation>} */
  const conversations = new Map();
  const peers = new PeerList();
  /** Names of people whose conversation was opened before any message. */
  const names = new Map();
  /** Decrypted files for the life of the page, by id and key. */
  const files = new Map();

  const conv = (uid) => {
    if (!conversations.has(uid)) conversations.set(uid, new Conversation());
    return conversations.get(uid);
  };
  const nameOf = (uid) => {
    const m = app.memberByUid(uid);
    if (m) return app.shownName(m);
    return app.shownName({ uid, name: peers.get(uid)?.name || names.get(uid) || '' }) || TEXTS.someone;
  };

  function reset() {
    generation++;
    keys.clear();
    conversations.clear();
    peers.clear();
  }

  // ---- the connection ----

  function requestHistory(uid, before = '') {
    app.sendQuietly({ type: 'dm_history', uid, before });
  }

  function loadHistory(uid) {
    const c = conv(uid);
    if (c.requested || !app.connected) return;
    c.requested = true;
    requestHistory(uid);
    checkKey(uid);
  }

  function loadOlder(uid) {
    const c = conv(uid);
    if (!c.more || c.loadingOlder || !c.oldestId) return;
    c.loadingOlder = true;
    c.askedBefore = c.oldestId;
    requestHistory(uid, c.oldestId);
    app.refresh();
  }

  /** Why a conversation cannot be read or written, shown above it. */
  async function checkKey(uid) {
    const gen = generation;
    const r = await keys.get(uid);
    if (gen !== generation) return;
    conv(uid).keyError = r.ok ? '' : r.error;
    app.refresh();
  }

  function open(uid, name = '') {
    const id = String(uid || '').toLowerCase();
    if (!id || id === app.uid) return;
    if (name) names.set(id, name);
    app.select(dmKey(id));
    loadHistory(id);
    requestAnimationFrame(() => input.focus());
  }

  async function onDm(msg) {
    const dm = msg.dm;
    if (!dm || typeof dm !== 'object') return;
    const gen = generation;
    const own = app.uid;
    const peer = peerOf(dm, own);
    const entry = await openMessage(keys, own, dm);
    if (gen !== generation) return;
    conv(peer).merge([entry]);
    // Someone new and offline: the server's list knows the name.
    if (!peers.get(peer) && !app.memberByUid(peer) && !names.has(peer)) app.sendQuietly({ type: 'dm_list' });
    peers.touch(peer, { name: nameOf(peer), at: entry.at });
    if (entry.from !== own) {
      const selected = app.selected === dmKey(peer);
      const name = nameOf(peer);
      if (!selected) {
        app.unread.add(dmKey(peer));
        app.playCue('message', { important: true });
        notify(TEXTS.newFrom(name), { kind: 'info', action: () => open(peer) });
      }
      if ((!selected || document.hidden) && app.settings.notify?.dm) {
        systemNotify({
          title: TEXTS.newFrom(name),
          body: entry.failed ? TEXTS.notifyFailed : entry.text || (entry.file ? TEXTS.notifyFile : ''),
          tag: dmKey(peer),
          onClick: () => open(peer),
        });
      }
    }
    app.refresh();
  }

  async function onHistory(msg) {
    const uid = String(msg.uid || '').toLowerCase();
    if (!uid) return;
    const gen = generation;
    const own = app.uid;
    const dms = Array.isArray(msg.dms) ? msg.dms.filter((d) => d && typeof d === 'object') : [];
    const entries = await Promise.all(dms.map((d) => openMessage(keys, own, d)));
    if (gen !== generation) return;
    conv(uid).addPage(entries, { more: !!msg.more, before: String(msg.before || '') });
    app.refresh();
  }

  function onList(msg) {
    peers.set(msg.peers);
    app.refresh();
  }

  // ---- files ----

  /** Fetches and decrypts a file once per page; a failure is forgotten so that a click retries. */
  function openFile(d) {
    const id = `${d.id}:${d.key}:${d.iv}`;
    let p = files.get(id);
    if (!p) {
      p = fetchFile(d);
      files.set(id, p);
      p.then((r) => !r.ok && files.get(id) === p && files.delete(id));
    }
    return p;
  }

  async function fetchFile(d) {
    let bytes;
    try {
      const res = await fetch(`${app.origin}/files/${encodeURIComponent(d.id)}/${ENCRYPTED_NAME}`);
      if (!res.ok) return { ok: false, error: CRYPTO_TEXTS.fileGone };
      bytes = new Uint8Array(await res.arrayBuffer());
    } catch {
      return { ok: false, error: TEXTS.netError };
    }
    const r = await decryptFile(bytes, d);
    if (!r.ok) return r;
    return { ok: true, url: URL.createObjectURL(new Blob([r.bytes], { type: localType(d.mime) })) };
  }

  /** Encrypts a picked file with a key of its own and uploads the ciphertext. */
  async function encryptAndUpload(file, { onProgress, signal }) {
    const mb = app.server.maxUploadMB;
    if (file.size + 16 > mb * 1048576) return { ok: false, error: UPLOAD_TEXTS.tooBig(mb) };
    const size = await pictureSize(file);
    const enc = await encryptFile(new Uint8Array(await file.arrayBuffer()));
    if (signal.aborted) return { ok: false, error: UPLOAD_TEXTS.cancelled, cancelled: true };
    const up = await uploadFile(app.uploadTarget(), new Blob([enc.ciphertext]), ENCRYPTED_NAME, { onProgress, signal });
    if (!up.ok) return up;
    return { ok: true, descriptor: fileDescriptor({ id: up.id, name: file.name, mime: file.type, size: file.size, ...size }, enc) };
  }

  function fileCard(d) {
    const status = h('span', { class: 'dm-file-status', text: TEXTS.encrypted(formatSize(d.size)) });
    const body = h('div', { class: 'dm-file-body' });
    const card = h(
      'div',
      { class: 'attachment dm-file', dataset: { fileId: d.id } },
      h('div', { class: 'dm-file-head' }, icon('lock', 'icon-small dm-file-lock'), h('span', { class: 'dm-file-name', text: d.name }), status),
      body,
    );
    const button = h('button', { class: 'button button-small dm-file-open', type: 'button', text: TEXTS.clickToDecrypt });
    const run = async () => {
      button.disabled = true;
      button.textContent = TEXTS.decrypting;
      const r = await openFile(d);
      if (!r.ok) {
        button.disabled = false;
        button.textContent = TEXTS.clickToDecrypt;
        status.textContent = r.error;
        status.classList.add('dm-file-error');
        if (!button.isConnected) body.replaceChildren(button);
        return;
      }
      status.classList.remove('dm-file-error');
      status.textContent = TEXTS.encrypted(formatSize(d.size));
      body.replaceChildren(decryptedView(app, d, r.url));
    };
    button.addEventListener('click', run);
    if (opensAtOnce(d)) {
      body.replaceChildren(h('span', { class: 'dm-file-pending', text: TEXTS.decrypting }));
      run();
    } else {
      body.replaceChildren(button);
    }
    return card;
  }

  // ---- the view ----

  const view = $('dm-view');
  const list = h('div', { class: 'messages dm-messages', id: 'dm-messages', attrs: { role: 'log', 'aria-live': 'polite' } });
  const banner = h('p', { class: 'dm-banner', attrs: { role: 'alert' }, hidden: true });
  const input = /** @type {HTMLTextAreaElement} */ (h('textarea', { class: 'composer-input', id: 'dm-input', rows: 1, maxLength: 8000, attrs: { 'aria-label': 'Сообщение' } }));
  const counter = h('div', { class: 'composer-counter', hidden: true });
  const picker = /** @type {HTMLInputElement} */ (h('input', { type: 'file', id: 'dm-file', hidden: true }));
  const pending = h('div', { class: 'dm-pending', hidden: true });
  const attachButton = iconButton('clip', TEXTS.attach, () => picker.click());
  const sendButton = iconButton('send', TEXTS.send, () => send(), 'icon-button-accent');
  sendButton.id = 'dm-send';
  const composer = h('footer', { class: 'composer dm-composer' }, pending, counter, h('div', { class: 'composer-box' }, attachButton, input, sendButton), picker);
  view.replaceChildren(banner, list, composer);

  const safetyButton = h('button', { class: 'button button-small dm-safety', id: 'dm-safety', type: 'button', hidden: true }, icon('key', 'icon-small'), h('span', { text: TEXTS.safety }));
  safetyButton.addEventListener('click', () => showSafetyCode(dmPeerOf(app.selected)));
  $('channel-header-actions').appendChild(safetyButton);

  /** @type {{file: File, progress: number, abort: AbortController|null}|null} */
  let attached = null;
  let sending = false;
  const drafts = new Map();
  let shownPeer = '';
  let firstShownId = '';
  const cache = new Map();
  /** Nodes other than messages, kept between renders while their key holds (a button stays clickable). */
  const fixtures = new Map();
  const fixture = (key, build) => {
    if (!fixtures.has(key)) fixtures.set(key, build());
    return fixtures.get(key);
  };

  function attach(f) {
    if (!f || attached?.abort) return;
    attached = { file: f, progress: 0, abort: null };
    updatePending();
    input.focus();
  }
  picker.addEventListener('change', () => {
    const f = picker.files?.[0];
    picker.value = '';
    attach(f);
  });
  // A file dropped on the main pane goes with the open conversation's next message.
  $('main').addEventListener('drop', (ev) => {
    if (dmPeerOf(app.selected) && app.connected) attach(filesOf(ev.dataTransfer)[0]);
  });

  function updatePending() {
    pending.hidden = !attached;
    if (!attached) return pending.replaceChildren();
    const a = attached;
    const busy = !!a.abort;
    pending.replaceChildren(
      icon('lock', 'icon-small'),
      h('span', { class: 'dm-pending-name', text: a.file.name }),
      h('span', { class: 'dm-pending-size', text: formatSize(a.file.size) }),
      busy ? h('progress', { class: 'dm-pending-progress', max: 1, value: a.progress }) : null,
      iconButton('x', busy ? TEXTS.cancelUpload : TEXTS.dropFile, () => {
        if (a.abort) a.abort.abort();
        else attached = null;
        updatePending();
      }),
    );
  }

  async function send() {
    const uid = dmPeerOf(app.selected);
    if (!uid || sending) return;
    const text = input.value.trim();
    const a = attached;
    if (!text && !a) return;
    if (charCount(text) > MAX_TEXT) return notifyError(CRYPTO_TEXTS.tooLong);
    sending = true;
    try {
      const peer = await keys.get(uid);
      if (!peer.ok) {
        conv(uid).keyError = peer.error;
        notifyError(peer.error);
        app.refresh();
        return;
      }
      let descriptor = null;
      if (a) {
        a.abort = new AbortController();
        updatePending();
        const up = await encryptAndUpload(a.file, {
          signal: a.abort.signal,
          onProgress: (sent, total) => {
            a.progress = total ? sent / total : 0;
            pending.querySelector('progress')?.setAttribute('value', String(a.progress));
          },
        });
        a.abort = null;
        if (!up.ok) {
          if (up.cancelled) notify(up.error, { kind: 'info' });
          else notifyError(up.error);
          updatePending();
          return;
        }
        descriptor = up.descriptor;
      }
      const enc = await encryptMessage(peer.key, app.uid, uid, text, descriptor);
      if (!enc.ok) return notifyError(enc.error);
      // The message shows when the server's "dm" comes back.
      await app.conn.request({ type: 'dm_send', uid, iv: enc.iv, body: enc.body });
      if (attached === a) attached = null;
      if (input.value.trim() === text && dmPeerOf(app.selected) === uid) input.value = '';
      drafts.delete(uid);
      updatePending();
      afterInput();
    } catch (e) {
      notifyError(e.message);
    } finally {
      sending = false;
    }
  }

  function afterInput() {
    autosize(input);
    const t = counterText(input.value);
    counter.hidden = !t;
    counter.textContent = t;
    counter.classList.toggle('composer-counter-over', charCount(input.value) > MAX_TEXT);
  }

  input.addEventListener('input', () => {
    drafts.set(dmPeerOf(app.selected), input.value);
    afterInput();
  });
  input.addEventListener('keydown', (ev) => {
    if (ev.isComposing) return;
    if (ev.key === 'Enter' && !ev.shiftKey) {
      ev.preventDefault();
      send();
    }
  });

  async function showSafetyCode(uid) {
    if (!uid) return;
    const own = app.identities.active;
    const peer = await keys.get(uid);
    if (!peer.ok) return notifyError(peer.error);
    if (!own) return;
    const code = await safetyCode(toBase64(own.publicKey), toBase64(peer.spki));
    await ask({ title: TEXTS.safety, text: `${code}\n\n${CRYPTO_TEXTS.safetyNote}`, ok: TEXTS.safetyOk });
  }

  function messageView(m, continuation) {
    const mine = m.from === app.uid;
    const name = mine ? app.me()?.name || app.welcome?.name || '' : nameOf(m.from);
    const time = (cls) => h('time', { class: cls, dateTime: m.at, title: fullTime(m.at), text: clock(m.at) });
    const body = h('div', { class: 'msg-text md' });
    if (m.failed) body.append(h('span', { class: 'dm-failed', text: CRYPTO_TEXTS.undecryptable }));
    else if (m.text) body.appendChild(renderMarkdown(m.text, { headings: false }));
    return h(
      'article',
      { class: `msg${continuation ? ' msg-cont' : ''}${mine ? ' msg-mine' : ''}${m.failed ? ' dm-msg-failed' : ''}`, dataset: { id: m.id } },
      h('div', { class: 'msg-gutter' }, continuation ? time('msg-time msg-time-side') : avatar(name, m.from)),
      h(
        'div',
        { class: 'msg-main' },
        continuation ? null : h('header', { class: 'msg-head' }, h('span', { class: 'msg-author', text: name }), time('msg-time')),
        body,
        m.file && !m.failed ? fileCard(m.file) : null,
      ),
    );
  }

  function renderConversation(uid) {
    const c = conversations.get(uid);
    const name = nameOf(uid);
    const changed = shownPeer !== uid;
    if (changed) {
      cache.clear();
      fixtures.clear();
      shownPeer = uid;
      input.value = drafts.get(uid) || '';
      afterInput();
    }
    const stick = changed || atBottom(list);
    const prevTop = list.scrollTop;
    const prevHeight = list.scrollHeight;
    banner.hidden = !c?.keyError;
    banner.textContent = c?.keyError || '';
    input.disabled = !app.connected;
    input.placeholder = app.connected ? TEXTS.placeholder(name) : TEXTS.offline;
    composer.classList.toggle('composer-disabled', !app.connected);
    if (!c || !c.loaded) {
      syncChildren(list, [fixture('loading', () => h('div', { class: 'list-loading', text: TEXTS.loading }))]);
      cache.clear();
      firstShownId = '';
      return;
    }
    const nodes = [];
    if (c.more) {
      const busy = c.loadingOlder;
      nodes.push(
        fixture(`top:${busy}`, () =>
          h('div', { class: 'list-top' }, h('button', { class: 'button button-small dm-older', type: 'button', disabled: busy, text: busy ? TEXTS.loading : TEXTS.earlier, on: { click: () => loadOlder(uid) } })),
        ),
      );
    } else {
      nodes.push(fixture(`start:${name}`, () => h('div', { class: 'channel-start' }, h('div', { class: 'channel-start-icon' }, icon('lock')), h('h2', { text: name }), h('p', { text: TEXTS.startNote }))));
    }
    const live = new Set();
    const rows = messageRows(c.messages.map((m) => ({ ...m, authorUid: m.from })), {
      day: (label) => fixture(`day:${label}`, () => h('div', { class: 'day-divider', attrs: { role: 'separator' } }, h('span', { text: label }))),
      message: (m, continuation) => {
        live.add(m.id);
        const key = JSON.stringify([m.text, m.failed, m.file, continuation, m.from === app.uid ? '' : name]);
        let entry = cache.get(m.id);
        if (!entry || entry.key !== key) {
          entry = { key, el: messageView(m, continuation) };
          cache.set(m.id, entry);
        }
        return entry.el;
      },
    });
    nodes.push(...rows);
    for (const id of [...cache.keys()]) if (!live.has(id)) cache.delete(id);
    syncChildren(list, nodes);
    const firstId = c.messages[0]?.id || '';
    if (stick) list.scrollTop = list.scrollHeight;
    else if (firstId !== firstShownId) list.scrollTop = prevTop + (list.scrollHeight - prevHeight);
    firstShownId = firstId;
  }

  // Only near the top of the list as drawn: a scroll in the frame between a
  // page's arrival and its drawing (or over the placeholder) asks for nothing.
  list.addEventListener('scroll', () => {
    if (shownPeer && loadsOlderOnScroll(conversations.get(shownPeer), firstShownId, list.scrollTop, 200)) loadOlder(shownPeer);
  });

  function renderList() {
    const rows = peers.peers.map((p) => {
      const online = !!app.memberByUid(p.uid);
      const key = dmKey(p.uid);
      const name = nameOf(p.uid);
      const unread = app.unread.has(key);
      return h(
        'li',
        {
          class: `person dm-peer${app.selected === key ? ' dm-peer-selected' : ''}${unread ? ' dm-peer-unread' : ''}`,
          dataset: { uid: p.uid },
          title: name,
          on: { click: () => open(p.uid) },
        },
        avatar(name, p.uid),
        h('span', { class: 'person-name', text: name }),
        online ? h('span', { class: 'dm-online', title: TEXTS.online, attrs: { 'aria-label': TEXTS.online } }) : null,
        unread ? h('span', { class: 'room-dot', attrs: { 'aria-label': TEXTS.unread } }) : null,
      );
    });
    $('dm-section').hidden = !rows.length || !app.connected;
    $('dm-list').replaceChildren(...rows);
  }

  function update() {
    renderList();
    const uid = dmPeerOf(app.selected);
    view.hidden = !uid;
    safetyButton.hidden = !uid;
    if (!uid) {
      shownPeer = '';
      return;
    }
    $('channel-header-icon').replaceChildren(icon('lock'));
    $('channel-header-name').textContent = nameOf(uid);
    $('channel-header-topic').textContent = TEXTS.topic;
    if (app.connected) loadHistory(uid);
    renderConversation(uid);
  }

  // ---- wiring ----

  // The entry module sends "dm_list" at every welcome and offers the menu item.
  app.hooks.welcome.push(() => reset());
  const handlers = { dm: onDm, dm_history: onHistory, dm_list: onList };
  for (const [type, fn] of Object.entries(handlers)) app.hooks[type] = [fn];
  const before = app.identities.onActivate;
  app.identities.onActivate = (active) => {
    before(active);
    reset();
    app.refresh();
  };
  for (const msg of backlog) handlers[msg.type]?.(msg);

  return { update, open, keys };
}
