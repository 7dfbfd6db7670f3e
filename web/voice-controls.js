// What sits around the voice client: hotkeys and their actions, sound cues,
// the desktop shell's tray and system-wide hook, and screen sharing.
import { createCues, roomCue } from './cues.js';
import { createDesktop, drawTrayIcons } from './desktop.js';
import { hookBindings, HotkeyRouter } from './hotkeys.js';
import { mountHotkeyInput } from './hotkeys-input.js';
import { channelById } from './model.js';
import { notify } from './notices.js';
import { mountScreens } from './screen.js';

/**
 * The voice client as seen from here.
 * @typedef {import('./screen.js').VoiceLink & {
 *   muted: () => boolean,
 *   speaking: () => boolean,
 *   toggleMute: () => void,
 *   toggleDeafen: () => void,
 *   leaveVoice: () => void,
 *   setHoldSource: (source: {held: (action: string) => boolean, releasedAt: (action: string) => number}) => void,
 * }} VoiceControlsLink
 */

/**
 * @param {import('./app.js').App} app
 * @param {VoiceControlsLink} voice
 */
export function mountVoiceControls(app, voice) {
  let ownContext = null;
  const context = () => {
    const shared = voice.audioContext();
    if (shared) return shared;
    if (!ownContext && typeof AudioContext === 'function') ownContext = new AudioContext({ latencyHint: 'interactive' });
    return ownContext;
  };
  app.hooks.cue.push(createCues({ sounds: () => app.settings.sounds, context }));

  const screens = mountScreens(app, voice);

  const ACT = {
    mute: () => voice.toggleMute(),
    deafen: () => voice.toggleDeafen(),
    screen: () => screens.toggleShare(),
    leave: () => voice.current() && voice.leaveVoice(),
    // Play or pause the music player, where one exists.
    music: () => app.music?.toggle?.(),
  };
  const router = new HotkeyRouter({
    bindings: () => (Array.isArray(app.settings.hotkeys) ? app.settings.hotkeys : []),
    onPress: (action) => ACT[action]?.(),
  });
  voice.setHoldSource({ held: (a) => router.held(a), releasedAt: (a) => router.releasedAt(a) });

  const desktop = createDesktop(app.bridge, {
    warn: (text) => notify(text, { kind: 'warning' }),
    onHotkey: (id, down) => router.hookEvent(id, down),
    onCommand: (cmd) => {
      if (cmd === 'mute') voice.toggleMute();
      else if (cmd === 'deafen') voice.toggleDeafen();
      else if (cmd === 'stop-screen') screens.stopShare();
    },
    drawIcons: () => drawTrayIcons(() => document.createElement('canvas')),
  });
  const input = mountHotkeyInput(router, { hookActive: () => desktop.hookActive });

  // Others coming into or leaving the own voice room.
  let roomBefore = null;
  app.hooks.state.push((server) => {
    const room = voice.current()?.channelId || '';
    const self = app.welcome?.selfId;
    const now = { room, ids: new Set(server.members.filter((m) => room && m.voiceChannel === room && m.id !== self).map((m) => m.id)) };
    const cue = roomCue(roomBefore, now);
    roomBefore = now;
    if (cue) app.playCue(cue);
  });

  let configured = '[]';
  function update() {
    const v = voice.current();
    const ready = !!v?.ready;
    screens.update();
    // The system-wide hook holds the bindings only while voice is ready.
    const want = JSON.stringify(ready ? hookBindings(app.settings.hotkeys || []) : []);
    if (want !== configured) {
      configured = want;
      desktop.configureHotkeys(JSON.parse(want));
    }
    desktop.setState({
      connected: app.connected,
      serverName: app.server.serverName || '',
      muted: voice.muted(),
      deafened: voice.deafened(),
      speaking: !!v && voice.speaking(),
      room: v ? channelById(app.server, v.channelId)?.name || '' : '',
      sharing: screens.sharing(),
    });
  }

  return { update, input, screens, router, desktop };
}

/** Until the voice client is there: nothing is in voice. */
export const NO_VOICE = {
  current: () => null,
  negotiate: async () => {
    throw new Error('Подключение отменено');
  },
  muted: () => false,
  deafened: () => false,
  speaking: () => false,
  audioContext: () => null,
  toggleMute() {},
  toggleDeafen() {},
  leaveVoice() {},
  setHoldSource() {},
};
