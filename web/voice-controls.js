// What sits around the voice client: hotkeys and their actions, sound cues,
// the desktop shell's tray and system-wide hook, and screen sharing.
import { createDesktop, drawTrayIcons } from './desktop.js';
import { hookBindings, HotkeyRouter } from './hotkeys.js';
import { loadStyle } from './dom.js';
import { mountHotkeyInput } from './hotkeys-input.js';
import { channelById } from './model.js';
import { notify } from './notices.js';
import { mountScreens } from './screen.js';
import {
  currentVoice,
  leaveVoice,
  mountVoice,
  negotiate,
  onVoiceEvent,
  playVoiceStream,
  setHoldSource,
  toggleDeafen,
  toggleMute,
  voiceSwitches,
} from './voice.js';

/** The voice client as screen sharing and the controls use it. */
const VOICE = {
  current: currentVoice,
  negotiate,
  muted: () => voiceSwitches().muted,
  deafened: () => voiceSwitches().deafened,
  speaking: () => voiceSwitches().speaking,
  playStream: playVoiceStream,
  toggleMute,
  toggleDeafen,
  leaveVoice,
};

/** @param {import('./app.js').App} app */
export function mountVoiceControls(app) {
  loadStyle('screen.css');
  mountVoice(app);
  const voice = VOICE;

  const screens = mountScreens(app, voice);

  const ACT = {
    mute: () => voice.toggleMute(),
    deafen: () => voice.toggleDeafen(),
    screen: () => screens.toggleShare(),
    leave: () => voice.leaveVoice(),
    // Play or pause the music player, where one exists.
    music: () => app.music?.toggle?.(),
  };
  const router = new HotkeyRouter({
    bindings: () => (Array.isArray(app.settings.hotkeys) ? app.settings.hotkeys : []),
    onPress: (action) => ACT[action]?.(),
  });
  setHoldSource({ held: (a) => router.held(a), releasedAt: (a) => router.releasedAt(a) });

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

  // Sharing and watching end with voice.
  onVoiceEvent((kind) => {
    if (kind === 'stopped') screens.sync();
    app.refresh();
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
