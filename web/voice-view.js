// What the voice client shows: the voice strip under the room list (status,
// room, connection quality and how it runs, mute, deafen, leave), the voice
// status in the status bar, the flags beside people in rooms, "подключаемся"
// and a pending knock under a room, the join or leave button of a voice
// room's header, raising a hand where one may not speak, and the voice
// items of a member's menu.
import { audioOutput, setOutputSource } from './audio-output.js';
import { createCues } from './cues.js';
import { ask, confirmAction } from './dialogs.js';
import { $, h, icon } from './dom.js';
import { forwardMessages, lazyPart } from './lazy.js';
import { openMenu } from './menu.js';
import { channelById } from './model.js';
import { notifyError } from './notices.js';
import { setPersonChoice } from './settings.js';

const TEXTS = {
  joining: 'подключаемся',
  waiting: 'ждём, когда впустят',
  cancelKnock: 'Отменить запрос',
  mute: 'Выключить микрофон',
  unmute: 'Включить микрофон',
  deafen: 'Выключить звук',
  undeafen: 'Включить звук',
  leave: 'Выйти из голосового канала',
  join: 'Войти в голосовой канал',
  muted: 'Микрофон выключен',
  deafened: 'Звук выключен',
  serverMuted: 'Микрофон выключен модератором',
  noVoice: 'Нет права говорить',
  hand: 'Просит слова',
  listenOnly: 'В этой комнате вы можете только слушать. Поднимите руку, чтобы попросить слова.',
  raiseHand: 'Поднять руку',
  lowerHand: 'Опустить руку',
  localMuted: 'Вы заглушили этого человека',
  volume: (v) => `Громкость: ${v}%`,
  volumeTitle: (name) => `Громкость: ${name}`,
  volumeLabel: 'Процент, от 0 до 200',
  localMute: 'Заглушить для себя',
  localUnmute: 'Снова слышать',
  serverMute: 'Выключить микрофон на сервере',
  serverUnmute: 'Вернуть микрофон',
  move: 'Переместить в другую комнату',
  moveOut: 'Вывести из голосового канала',
  moveOutConfirm: (name) => `Вывести ${name} из голосового канала?`,
  via: (protocol) => ` · ${protocol}`,
};

// The voice icons, added to the page's sprite once.
const SYMBOLS = `
<symbol id="i-mic" viewBox="0 0 24 24"><rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0M12 18v3"/></symbol>
<symbol id="i-mic-off" viewBox="0 0 24 24"><path d="M15 10V6a3 3 0 0 0-5.7-1.3M9 9v2a3 3 0 0 0 4.9 2.3M5 11a7 7 0 0 0 11.3 5.5M19 11a7 7 0 0 1-.6 2.8M12 18v3M3 3l18 18"/></symbol>
<symbol id="i-headphones" viewBox="0 0 24 24"><path d="M4 16v-4a8 8 0 0 1 16 0v4"/><rect x="3" y="14" width="4" height="7" rx="1.5"/><rect x="17" y="14" width="4" height="7" rx="1.5"/></symbol>
<symbol id="i-headphones-off" viewBox="0 0 24 24"><path d="M4 16v-4a8 8 0 0 1 12.6-6.5M19.5 9.5c.3.8.5 1.6.5 2.5v4"/><rect x="3" y="14" width="4" height="7" rx="1.5"/><rect x="17" y="14" width="4" height="7" rx="1.5"/><path d="M3 3l18 18"/></symbol>
<symbol id="i-hangup" viewBox="0 0 24 24"><path d="M3 14.5c5-4.7 13-4.7 18 0l-2.2 2.6-3.6-1.5v-2.4a11 11 0 0 0-6.4 0v2.4l-3.6 1.5z"/></symbol>
<symbol id="i-volume-x" viewBox="0 0 24 24"><path d="M11 5 6 9H3v6h3l5 4z"/><path d="m16 9 5 5M21 9l-5 5"/></symbol>
<symbol id="i-signal" viewBox="0 0 24 24"><path d="M4 20v-3M9 20v-7M14 20V9M19 20V4"/></symbol>
<symbol id="i-hand" viewBox="0 0 24 24"><path d="M8 12V5.5a1.5 1.5 0 0 1 3 0V11M11 10.5V4a1.5 1.5 0 0 1 3 0v6.5M14 10.5V5.5a1.5 1.5 0 0 1 3 0V14a7 7 0 0 1-7 7h-.5a6 6 0 0 1-4.8-2.4L3.5 15a1.5 1.5 0 0 1 2.3-1.9L8 15.5V12"/></symbol>`;

function addSymbols() {
  if (document.getElementById('i-mic')) return;
  const sprite = document.querySelector('svg symbol')?.parentElement;
  if (!sprite) return;
  const doc = new DOMParser().parseFromString(`<svg xmlns="http://www.w3.org/2000/svg">${SYMBOLS}</svg>`, 'image/svg+xml');
  for (const s of [...doc.documentElement.children]) sprite.appendChild(document.importNode(s, true));
}

/** @param {import('./app.js').App} app */
export function mountVoiceView(app) {
  // The voice client itself (connections, microphone, meter, knocking) loads
  // with the first join or the first message for it: until then this page is
  // in no voice room, and the strip, flags and menus need none of it.
  const voice = lazyPart(async () => {
    const [m, logic] = await Promise.all([import('./voice.js'), import('./voice-logic.js')]);
    m.mountVoice(app);
    // Hotkeys, screen sharing and the tray come with the first voice join.
    m.onVoiceEvent((kind) => kind === 'joining' && app.mountControls());
    app.refresh();
    return { ...m, qualityText: logic.qualityText };
  }, (e) => notifyError(e.message));
  forwardMessages(app.hooks, ['moved', 'knock_answer', 'join_request'], voice);
  // The desktop shell loads the controls, and with them the voice client, at once.
  app.controlsReady?.then(() => voice.load());
  const currentVoice = () => voice.current?.currentVoice() || null;
  const joiningVoiceRoom = () => voice.current?.joiningVoiceRoom() || '';
  const voiceSwitches = () => voice.current?.voiceSwitches() || { muted: false, deafened: false, speaking: false };
  const joinVoice = (id, password = '') => {
    // The audio context is made inside the click, where it may start playing.
    if (window.isSecureContext && typeof AudioContext === 'function' && !voice.loaded) audioOutput();
    return voice.use((v) => v.joinVoice(id, password));
  };
  const leaveVoice = () => voice.current?.leaveVoice();

  // Cues go to the chosen speaker, like the voices.
  setOutputSource(() => app.settings.outputId || '');
  app.hooks.cue.push(createCues({ sounds: () => app.settings.sounds, context: () => (typeof AudioContext === 'function' ? audioOutput() : null) }));
  addSymbols();
  const strip = $('voice-strip');

  const flag = (name, title, cls = '') => h('span', { class: `voice-flag ${cls}`, title, attrs: { role: 'img', 'aria-label': title } }, icon(name, 'icon-small'));

  (app.hooks.personFlags ??= []).push((m) => {
    if (!m.voiceChannel) return [];
    const flags = [];
    if (m.hand) flags.push(flag('hand', TEXTS.hand, 'voice-flag-hand'));
    if (app.people[m.uid]?.muted) flags.push(flag('volume-x', TEXTS.localMuted));
    if (m.serverMuted) flags.push(flag('mic-off', TEXTS.serverMuted, 'voice-flag-server'));
    else if (m.noVoice) flags.push(flag('mic-off', TEXTS.noVoice, 'voice-flag-server'));
    else if (m.muted && !m.deafened) flags.push(flag('mic-off', TEXTS.muted));
    if (m.deafened) flags.push(flag('headphones-off', TEXTS.deafened));
    return flags;
  });

  (app.hooks.roomExtra ??= []).push((ch) => {
    if (ch.kind !== 'voice') return [];
    const rows = [];
    if (joiningVoiceRoom() === ch.id) rows.push(h('div', { class: 'voice-joining', text: TEXTS.joining }));
    if (app.server.waitingRooms.includes(ch.id))
      rows.push(
        h(
          'div',
          { class: 'voice-waiting' },
          h('span', { text: TEXTS.waiting }),
          h('button', { class: 'link-button', type: 'button', text: TEXTS.cancelKnock, on: { click: (ev) => (ev.stopPropagation(), voice.use((v) => v.cancelKnock(ch.id))) } }),
        ),
      );
    return rows;
  });

  // Before the voice client is there nobody's own light is on.
  app.speakingLight = (m) => (voice.current ? voice.current.speakingLight(m) : m.id !== app.welcome?.selfId && !!m.speaking && !m.muted);
  app.voiceRoomClicked = (id) => {
    if (currentVoice()?.channelId !== id && !joiningVoiceRoom()) joinVoice(id);
  };

  // A temporary room made from the channel window is joined with its password.
  app.joinVoice = (id, { password = '' } = {}) => joinVoice(id, password);
  app.hooks.userMenu.push((person) => voiceMenu(app, person, () => voice.current?.applyGains()));

  // ---- the strip ----
  const button = (onClick) => h('button', { class: 'icon-button voice-button', type: 'button', on: { click: onClick } });
  // The strip shows only in voice, when the voice client is there.
  const muteButton = button(() => voice.current?.toggleMute());
  const deafenButton = button(() => voice.current?.toggleDeafen());
  const leaveButton = button(() => leaveVoice());
  leaveButton.classList.add('icon-button-danger');
  leaveButton.title = TEXTS.leave;
  leaveButton.setAttribute('aria-label', TEXTS.leave);
  leaveButton.replaceChildren(icon('hangup'));
  const statusLine = h('div', { class: 'voice-status' });
  const roomLine = h('div', { class: 'voice-room' });
  const qualityLine = h('div', { class: 'voice-quality' });
  strip.replaceChildren(h('div', { class: 'voice-info' }, statusLine, roomLine, qualityLine), h('div', { class: 'voice-controls' }, muteButton, deafenButton, leaveButton));

  const headerButton = h('button', { class: 'button button-small voice-header-button', type: 'button', id: 'voice-header-button' });
  headerButton.addEventListener('click', () => {
    const id = app.selected;
    if (currentVoice()?.channelId === id) leaveVoice();
    else joinVoice(id);
  });

  // The stage of the room one is in without the right to speak: a notice
  // and the raised hand, which the server lowers once one may speak.
  const stage = $('stage');
  const handButton = h('button', { class: 'button button-small', type: 'button', on: { click: () => toggleHand() } });
  stage.replaceChildren(icon('hand'), h('span', { class: 'stage-text', text: TEXTS.listenOnly }), handButton);
  let handAsked = false;
  async function toggleHand() {
    const me = app.me();
    if (!me || handAsked) return;
    handAsked = true;
    update();
    try {
      await app.conn.request({ type: 'raise_hand', on: !me.hand });
    } catch (e) {
      notifyError(e.message);
    }
    handAsked = false;
    update();
  }

  function setButton(b, name, title, on) {
    b.replaceChildren(icon(name));
    b.title = title;
    b.setAttribute('aria-label', title);
    b.setAttribute('aria-pressed', String(on));
    b.classList.toggle('voice-button-off', on);
  }

  function update() {
    const v = currentVoice();
    const joining = joiningVoiceRoom();
    const roomId = v?.channelId || joining;
    const room = roomId ? channelById(app.server, roomId) : null;
    const sw = voiceSwitches();
    strip.hidden = !roomId;
    $('app').classList.toggle('in-voice', !!v?.ready);
    if (roomId) {
      statusLine.textContent = v ? v.status : voice.current?.TEXTS.connecting || '';
      statusLine.dataset.state = v?.status === voice.current?.TEXTS.connected ? 'connected' : 'pending';
      roomLine.textContent = room?.name || '';
      const q = v?.quality;
      qualityLine.textContent = q ? voice.current.qualityText(q) + (v.protocol ? TEXTS.via(v.protocol) : '') : v?.protocol || '';
      qualityLine.dataset.level = q?.level || '';
      qualityLine.hidden = !qualityLine.textContent;
      setButton(muteButton, sw.muted || sw.deafened ? 'mic-off' : 'mic', sw.muted || sw.deafened ? TEXTS.unmute : TEXTS.mute, sw.muted || sw.deafened);
      setButton(deafenButton, sw.deafened ? 'headphones-off' : 'headphones', sw.deafened ? TEXTS.undeafen : TEXTS.deafen, sw.deafened);
    }
    const status = $('status-voice');
    if (status) {
      status.hidden = !roomId;
      status.textContent = roomId ? `${v ? v.status : voice.current?.TEXTS.connecting || ''} · ${room?.name || ''}` : '';
    }
    // The selected voice room's header offers joining or leaving it.
    const selected = channelById(app.server, app.selected);
    const actions = $('channel-header-actions');
    if (actions && !actions.contains(headerButton)) actions.appendChild(headerButton);
    const showHeader = !!selected && selected.kind === 'voice' && app.connected;
    headerButton.hidden = !showHeader;
    if (showHeader) {
      const inThis = roomId === selected.id;
      headerButton.textContent = inThis ? TEXTS.leave : TEXTS.join;
      headerButton.classList.toggle('button-danger', inThis);
      headerButton.classList.toggle('button-primary', !inThis);
      headerButton.disabled = !!joining;
    }
    const me = app.me();
    const listenOnly = app.connected && !!me?.noVoice && me.voiceChannel === app.selected;
    stage.hidden = !listenOnly;
    if (listenOnly) {
      handButton.textContent = me.hand ? TEXTS.lowerHand : TEXTS.raiseHand;
      handButton.classList.toggle('button-primary', !me.hand);
      handButton.disabled = handAsked;
    }
  }

  return { update };
}

// Where the room menu of "move" opens: where the member's menu was chosen from.
const lastPointer = { x: 100, y: 100 };
document.addEventListener(
  'pointerdown',
  (ev) => {
    lastPointer.x = ev.clientX;
    lastPointer.y = ev.clientY;
  },
  true,
);

/**
 * The voice items of a member's menu: own volume and local mute; moderators
 * mute and move. `applyGains` makes a choice heard at once (when voice plays).
 */
function voiceMenu(app, person, applyGains) {
  const items = [];
  const selfId = app.welcome?.selfId;
  const member = app.server.members.find((m) => m.id === person.id) || app.memberByUid(person.uid);
  if (!member || member.id === selfId) return items;
  const choice = app.people[member.uid] || {};
  const name = app.shownName(member);
  const setChoice = (field, value) => {
    app.people = setPersonChoice(app.people, member.uid, field, value);
    app.savePeople();
    applyGains();
    app.refresh();
  };
  items.push({
    label: TEXTS.volume(choice.volume ?? 100),
    icon: 'voice',
    action: async () => {
      const r = await ask({ title: TEXTS.volumeTitle(name), fields: [{ label: TEXTS.volumeLabel, value: String(choice.volume ?? 100), type: 'number' }], ok: 'OK' });
      if (!r) return;
      const v = Math.round(Number(r[0]));
      if (Number.isFinite(v)) setChoice('volume', Math.min(200, Math.max(0, v)));
    },
  });
  items.push({ label: choice.muted ? TEXTS.localUnmute : TEXTS.localMute, icon: 'volume-x', action: () => setChoice('muted', !choice.muted) });
  if (member.voiceChannel && app.can('mute_members', member.voiceChannel))
    items.push({
      label: member.serverMuted ? TEXTS.serverUnmute : TEXTS.serverMute,
      icon: 'mic-off',
      action: () => app.conn.request({ type: 'server_mute', targetId: member.id, muted: !member.serverMuted }).catch((e) => notifyError(e.message)),
    });
  if (member.voiceChannel && app.can('move_members', member.voiceChannel)) {
    const move = (channelId) => app.conn.request({ type: 'move_member', targetId: member.id, channelId }).catch((e) => notifyError(e.message));
    items.push({
      label: TEXTS.move,
      icon: 'voice',
      action: () => {
        const rooms = app.server.channels.filter((c) => c.kind === 'voice' && c.id !== member.voiceChannel && app.can('move_members', c.id));
        openMenu(lastPointer.x, lastPointer.y, [...rooms.map((c) => ({ label: c.name, icon: 'voice', action: () => move(c.id) })), null, { label: TEXTS.moveOut, danger: true, action: async () => (await confirmAction(TEXTS.moveOutConfirm(name), { danger: true })) && move('') }]);
      },
    });
  }
  return items;
}
