// The browser client: start-up, the connection's events, and the shared
// application state that the views draw from.
import { parseAddress, probeServer } from './address.js';
import { ChannelLog, isForMe } from './chat-model.js';
import { Connection } from './connection.js';
import { askText, confirmAction } from './dialogs.js';
import { copyText } from './dom.js';
import { Identities } from './identity.js';
import { can, channelById, defaultChannel, emptyServer, fromState, shownName, tabTitle } from './model.js';
import { notify, notifyError, systemNotify } from './notices.js';
import { lookAlikes } from './names.js';
import { mountServers } from './servers-view.js';
import { createPrefs, KEYS, settingsFrom } from './settings.js';
import { mountShell } from './shell-view.js';
import { cleanName, compareVersions, NAME_HINT } from './util.js';
// Made at build time from the VERSION file (see cmake/embed_web.cmake).
import { CLIENT_VERSION } from './version.js';

const TEXTS = {
  online: 'На связи',
  oldServer: (v) =>
    `Сервер работает на старой версии PELMAR ${v}. Ленты, личные сообщения, аватарки и картинки сервера на нём недоступны — обновите и перезапустите сервер.`,
  olderServer: (v) => `Сервер работает на PELMAR ${v}: роли, правка сообщений и временные каналы появятся после его обновления до 0.5.`,
  pinnedName: (name) => `Ваш ник на этом сервере закреплён: ${name}`,
  passwordTitle: 'Пароль сервера',
  passwordWrong: 'Пароль не подошёл. Попробуйте ещё раз.',
  passwordAsk: 'Этот сервер закрыт паролем. Его нужно ввести один раз - дальше сервер вас запомнит.',
  copied: 'Скопировано',
  certChanged: 'Сертификат сервера изменился!',
  certNew: 'Новый сервер',
  certChangedText: (host) =>
    `Раньше ${host} предъявлял другой сертификат. Так бывает после переустановки сервера — или если кто-то перехватывает соединение. Доверяйте, только если администратор подтвердил смену.`,
  certNewText: (host) =>
    `Сервер ${host} подписывает соединение собственным сертификатом. Сравните отпечаток с тем, который сервер показывает при запуске, и подтвердите один раз.`,
  fingerprint: (f) => `Отпечаток: ${f}`,
  trust: 'Доверять',
  certCancelled: 'Подключение отменено: сертификат сервера не подтверждён.',
};

const HISTORY_WAIT_MS = 2000;

/** The application: state shared by the views, and the operations they call. */
export class App {
  constructor() {
    this.version = CLIENT_VERSION;
    this.shell = location.protocol === 'pelmar:' && location.host === 'app';
    this.bridge = /** @type {any} */ (window).pelmarDesktop || null;
    this.prefs = createPrefs(safeStorage());
    this.settings = settingsFrom(this.prefs.get(KEYS.settings));
    this.people = objectOr(this.prefs.get(KEYS.people));
    this.collapsed = new Set(arrayOr(this.prefs.get(KEYS.collapsed)));
    this.identities = new Identities(this.prefs);
    this.identitiesReady = null;
    this.conn = new Connection({
      WebSocket,
      identity: async () => {
        await this.identitiesReady;
        return this.identities.active;
      },
    });
    this.server = emptyServer();
    this.origin = '';
    this.selected = '';
    /** @type {Map<string, ChannelLog>} */
    this.chats = new Map();
    this.unread = new Set();
    /** Per channel: messages not seen yet, and those among them that mention the viewer. */
    this.unreadCounts = new Map();
    this.mentionCounts = new Map();
    this.unseenHere = 0; // new messages of the shown channel while the page is hidden
    this.phase = 'offline'; // offline, connecting, online, reconnecting
    this.offlineText = '';
    this.welcomeTextDue = false; // the next state's welcome text is shown once
    this.historyWaiters = [];
    this.views = [];
    this.refreshQueued = false;
    /**
     * Hooks for the parts that come later (voice, direct messages, …).
     * userMenu: functions (person) => menu items (see menu.js) that a
     * subsystem adds to a member's menu; the user menu collects them.
     * attachment: functions (file, href) => node or null that show an
     * attached file their own way (see attachment-view.js).
     * Any other key is a server message type whose handlers get that message.
     */
    this.hooks = { welcome: [], state: [], offline: [], cue: [], userMenu: [], attachment: [] };
  }

  // ---- state shared with the views ----

  get welcome() {
    return this.conn.welcome;
  }

  /** The own user id: the one the server welcomed, else the active identity's. */
  get uid() {
    return this.welcome?.uid || this.identities.active?.uid || '';
  }

  get connected() {
    return this.conn.connected;
  }

  /** The own member in the latest state. */
  me() {
    return this.server.members.find((m) => m.id === this.welcome?.selfId) || null;
  }

  /** Where and with what token files go to the connected server (see upload.js). */
  uploadTarget() {
    return { origin: this.origin, token: this.welcome?.uploadToken || '', version: this.welcome?.version || '' };
  }

  can(perm, scope) {
    return can(this.server, perm, scope);
  }

  shownName(person) {
    return shownName(person, this.people);
  }

  memberByUid(uid) {
    return this.server.members.find((m) => m.uid === uid) || null;
  }

  /** Online people whose name differs from another's only by look-alike letters. */
  lookAlikeNames() {
    if (this.lookAlikeFor !== this.server) {
      this.lookAlikeFor = this.server;
      this.lookAlikeCache = lookAlikes(this.server.members);
    }
    return this.lookAlikeCache;
  }

  chat(channelId) {
    if (!this.chats.has(channelId)) this.chats.set(channelId, new ChannelLog());
    return this.chats.get(channelId);
  }

  /** Redraws every view on the next frame. */
  refresh() {
    if (this.refreshQueued) return;
    this.refreshQueued = true;
    requestAnimationFrame(() => {
      this.refreshQueued = false;
      for (const v of this.views) v.update();
    });
  }

  saveSettings(patch = {}) {
    Object.assign(this.settings, patch);
    this.prefs.set(KEYS.settings, this.settings);
    this.refresh();
  }

  savePeople() {
    this.prefs.set(KEYS.people, this.people);
  }

  toggleCollapsed(categoryId) {
    if (this.collapsed.has(categoryId)) this.collapsed.delete(categoryId);
    else this.collapsed.add(categoryId);
    this.prefs.set(KEYS.collapsed, [...this.collapsed]);
    this.refresh();
  }

  /** Copies a text and says so. */
  async copy(text) {
    if (await copyText(text)) notify(TEXTS.copied, { kind: 'success' });
  }

  /** Plays a sound cue; an important one ({important: true}) ignores its group's switch. */
  playCue(name, opts = {}) {
    for (const fn of this.hooks.cue || []) fn(name, opts);
  }

  // ---- channels and history ----

  select(channelId) {
    this.selected = channelId;
    this.unread.delete(channelId);
    this.unreadCounts.delete(channelId);
    this.mentionCounts.delete(channelId);
    this.updateTitle();
    const ch = channelById(this.server, channelId);
    if (ch && ch.kind !== 'posts' && this.connected) this.loadHistory(channelId);
    this.refresh();
  }

  /** Asks for the newest page of a channel once (again when forced). */
  loadHistory(channelId, { force = false } = {}) {
    const log = this.chat(channelId);
    if (log.requested && !force) return;
    log.requested = true;
    this.sendQuietly({ type: 'history', channelId, before: '' });
  }

  /**
   * Asks for the page before the oldest loaded message; resolves when it has
   * arrived, or after two seconds.
   */
  loadOlder(channelId) {
    const log = this.chat(channelId);
    const before = log.oldest?.id || '';
    if (!before || log.loadingOlder) return log.loadingOlder || Promise.resolve();
    this.sendQuietly({ type: 'history', channelId, before });
    log.loadingOlder = new Promise((resolve) => {
      const waiter = { channelId, before, resolve };
      this.historyWaiters.push(waiter);
      setTimeout(() => this.finishWaiter(waiter), HISTORY_WAIT_MS);
    }).then(() => {
      log.loadingOlder = null;
      this.refresh();
    });
    this.refresh();
    return log.loadingOlder;
  }

  finishWaiter(waiter) {
    const i = this.historyWaiters.indexOf(waiter);
    if (i >= 0) this.historyWaiters.splice(i, 1);
    waiter.resolve();
  }

  sendQuietly(command) {
    try {
      this.conn.send(command);
    } catch (e) {
      notifyError(e.message);
    }
  }

  // ---- connecting ----

  /**
   * Connects by hand with the servers window's values.
   * @param {{address: string, nick: string, password?: string}} form
   * @returns {Promise<string|null>} an error text for the window, 'bad-address' for an address that does not parse, or null
   */
  async connect({ address, nick, password = '' }) {
    const name = cleanName(nick, 32);
    if (!name) return NAME_HINT;
    const target = parseAddress(address, { shell: this.shell, pageProtocol: location.protocol });
    if (!target) return 'bad-address';
    if (!this.shell && target.origin !== location.origin) {
      // Each server serves its own client: go there with the name, once it
      // answers as one of ours. A secure page cannot ask a plain-HTTP server
      // (mixed content); it goes there unchecked, as before.
      if (!(location.protocol === 'https:' && target.protocol === 'http:')) {
        this.phase = 'checking';
        this.refresh();
        const probe = await probeServer(target.origin, { fetch: (url, init) => fetch(url, init) });
        this.phase = this.connected ? 'online' : 'offline';
        this.refresh();
        if ('error' in probe) return probe.error;
      }
      location.assign(`${target.origin}/#name=${encodeURIComponent(name)}`);
      return null;
    }
    this.prefs.set(KEYS.nickname, name);
    if (this.shell) this.prefs.set(KEYS.server, target.origin);
    this.origin = target.origin;
    this.phase = 'connecting';
    this.offlineText = '';
    this.conn.connect({ origin: target.origin, name, password, serverPassword: '' });
    this.refresh();
    return null;
  }

  disconnect() {
    this.conn.disconnect();
  }

  goOffline(text) {
    for (const fn of this.hooks.offline) fn();
    this.server = { ...this.server, members: [] };
    this.offlineText = text;
    this.refresh();
  }

  /**
   * Loads and mounts the room list and the conversation, once: the servers
   * window hides them until a connection starts or the window is closed, and
   * the page before connecting stays light.
   */
  mountConversation() {
    this.loadPictures();
    this.conversationReady ??= Promise.all([
      import('./rooms-view.js'),
      import('./chat-view.js'),
      import('./dm-entry.js'),
      import('./voice-view.js'),
    ]).then(
      ([rooms, chat, dm, voice]) => {
        this.rooms = rooms.mountRooms(this);
        this.chatView = chat.mountChat(this);
        dm.installDirect(this);
        this.voiceView = voice.mountVoiceView(this);
        this.views.push(this.rooms, this.chatView, this.voiceView);
        this.refresh();
      },
      (e) => {
        this.conversationReady = null;
        notifyError(e.message);
      },
    );
    return this.conversationReady;
  }

  /** Hotkeys, sound cues, the desktop tray and screen sharing, loaded once. */
  mountControls() {
    this.controlsReady ??= import('./voice-controls.js').then(
      (m) => {
        this.controls = m.mountVoiceControls(this);
        this.views.push(this.controls);
        this.refresh();
        return this.controls;
      },
      (e) => {
        this.controlsReady = null;
        notifyError(e.message);
      },
    );
    return this.controlsReady;
  }

  /** Pictures (image cache, own picture) come with the conversation or the settings, whichever is first. */
  loadPictures() {
    this.picturesReady ??= import('./pictures.js').then(
      (m) => m.mountPictures(this),
      (e) => {
        this.picturesReady = null;
        notifyError(e.message);
      },
    );
    return this.picturesReady;
  }

  /** The settings window, loaded when it first opens. */
  openSettings(tab) {
    this.settingsReady ??= import('./settings-view.js').then(
      (m) => {
        const view = m.mountSettings(this);
        this.views.push(view);
        return view;
      },
      (e) => {
        this.settingsReady = null;
        notifyError(e.message);
      },
    );
    return this.settingsReady.then((view) => view?.open(tab));
  }

  mountAdministration() {
    this.administrationReady ??= import('./admin.js').then(
      (m) => {
        this.views.push(m.mountAdministration(this));
        this.refresh();
      },
      (e) => {
        this.administrationReady = null;
        notifyError(e.message);
      },
    );
    return this.administrationReady;
  }

  onConnecting({ automatic }) {
    this.mountConversation();
    this.phase = automatic ? 'reconnecting' : 'connecting';
    this.refresh();
  }

  onWelcome({ welcome, automatic }) {
    this.phase = 'online';
    this.offlineText = '';
    this.chats.clear();
    this.unread.clear();
    this.unreadCounts.clear();
    this.mentionCounts.clear();
    this.unseenHere = 0;
    this.historyWaiters.splice(0).forEach((w) => w.resolve());
    // The server's welcome text is shown after a connection by hand only.
    this.welcomeTextDue = !automatic;
    this.servers.close();
    notify(TEXTS.online, { kind: 'success' });
    this.playCue('connected');
    const v = welcome.version;
    if (compareVersions(v, '0.4.0') < 0) notify(TEXTS.oldServer(v), { kind: 'warning' });
    else if (compareVersions(v, '0.5.0') < 0) notify(TEXTS.olderServer(v), { kind: 'warning' });
    else if (welcome.name && welcome.name !== this.conn.params?.name) notify(TEXTS.pinnedName(welcome.name), { kind: 'warning' });
    // The name in force becomes the identity's default and the favourite's.
    const active = this.identities.active;
    if (active && welcome.name) this.identities.update(active.record.id, { nick: welcome.name });
    if (this.conn.params) this.conn.params.name = welcome.name || this.conn.params.name;
    this.servers.rememberConnection(this.origin, welcome.name, active?.record.id || '');
    for (const fn of this.hooks.welcome) fn(welcome);
    this.refresh();
  }

  onState(msg) {
    this.server = fromState(msg);
    if (this.welcomeTextDue && this.server.welcome) notify(this.server.welcome, { kind: 'info' });
    this.welcomeTextDue = false;
    // A direct conversation ("dm:" and a user id) stays open whatever the layout.
    if (!this.selected.startsWith('dm:') && !channelById(this.server, this.selected)) this.selected = defaultChannel(this.server);
    const ch = channelById(this.server, this.selected);
    if (ch && ch.kind !== 'posts') this.loadHistory(ch.id);
    this.updateTitle();
    for (const fn of this.hooks.state) fn(this.server);
    this.refresh();
  }

  async onClosed(outcome) {
    this.goOffline(outcome.text);
    switch (outcome.kind) {
      case 'kicked':
        this.phase = 'offline';
        this.servers.open(outcome.text);
        break;
      case 'serverPassword': {
        this.phase = 'offline';
        const given = await askText(TEXTS.passwordTitle, {
          text: outcome.wrongPassword ? TEXTS.passwordWrong : TEXTS.passwordAsk,
          label: TEXTS.passwordTitle,
          type: 'password',
          ok: 'Войти',
        });
        if (given === null || !this.conn.params) {
          this.servers.open('');
          break;
        }
        this.phase = 'connecting';
        this.conn.connect({ ...this.conn.params, serverPassword: given });
        break;
      }
      case 'lost':
        this.playCue('disconnected');
        this.phase = 'reconnecting';
        break;
      case 'retrying':
        this.phase = 'reconnecting';
        break;
      case 'rejected':
        this.phase = 'offline';
        notifyError(outcome.text);
        break;
      case 'manual':
        this.phase = 'offline';
        this.servers.open('');
        break;
      default:
        this.phase = 'offline';
        if (!outcome.rejected && (await this.certificateProblem())) break;
        this.servers.open(outcome.text);
    }
    this.refresh();
  }

  /**
   * In the desktop shell an HTTPS attempt that closed before any answer may
   * have met a certificate the shell refused: ask the person to trust it.
   * Returns true when the question was asked.
   */
  async certificateProblem() {
    const pending = this.bridge?.certificates?.pending;
    if (!this.shell || !pending || !this.origin.startsWith('https:')) return false;
    const host = new URL(this.origin).hostname;
    let problem = null;
    try {
      problem = await pending(host);
    } catch {
      problem = null;
    }
    if (!problem || !problem.fingerprint) return false;
    const trusted = await confirmAction(problem.changed ? TEXTS.certChanged : TEXTS.certNew, {
      text: `${problem.changed ? TEXTS.certChangedText(host) : TEXTS.certNewText(host)}\n\n${TEXTS.fingerprint(problem.fingerprint)}`,
      ok: TEXTS.trust,
      danger: !!problem.changed,
    });
    if (!trusted) {
      notify(TEXTS.certCancelled, { kind: 'warning' });
      this.servers.open('');
      return true;
    }
    try {
      await this.bridge.certificates.trust(host, problem.fingerprint);
    } catch (e) {
      notifyError(e.message);
    }
    this.phase = 'connecting';
    this.conn.connect(this.conn.params);
    return true;
  }

  onMessage(msg) {
    switch (msg.type) {
      case 'state':
        this.onState(msg);
        break;
      case 'history': {
        const log = this.chat(msg.channelId);
        log.addPage(msg);
        for (const w of [...this.historyWaiters]) if (w.channelId === msg.channelId && w.before === (msg.before || '')) this.finishWaiter(w);
        this.refresh();
        break;
      }
      case 'message':
        this.onChatMessage(msg.message);
        break;
      case 'message_edited': {
        const m = msg.message;
        if (m && this.chats.has(m.channelId)) this.chat(m.channelId).edit(m);
        this.refresh();
        break;
      }
      case 'message_deleted':
        if (this.chats.has(msg.channelId)) this.chat(msg.channelId).remove(msg.messageId);
        this.refresh();
        break;
      case 'speaking': {
        // The one incremental change of the picture: a speaking light.
        const m = this.server.members.find((x) => x.id === msg.id);
        if (m) m.speaking = !!msg.speaking;
        this.refresh();
        break;
      }
      case 'error':
        notifyError(String(msg.text || ''));
        break;
      default:
        for (const fn of this.hooks[msg.type] || []) fn(msg);
    }
  }

  onChatMessage(m) {
    if (!m || !m.channelId) return;
    const log = this.chats.get(m.channelId);
    if (log?.loaded) log.add(m);
    if (m.authorUid !== this.uid) {
      const seen = m.channelId === this.selected && !document.hidden;
      const name = this.me()?.name || this.welcome?.name || '';
      const forMe = isForMe(m, { uid: this.uid, name });
      if (m.channelId !== this.selected) {
        this.unread.add(m.channelId);
        bump(this.unreadCounts, m.channelId);
        if (forMe) bump(this.mentionCounts, m.channelId);
      } else if (!seen) {
        this.unseenHere++;
      }
      this.updateTitle();
      if (!seen) {
        this.playCue('message');
        if (this.settings.notify.all || (forMe && this.settings.notify.mention)) {
          const ch = channelById(this.server, m.channelId);
          systemNotify({
            title: `${m.author} · #${ch?.name || ''}`,
            body: m.text || 'файл',
            tag: m.channelId,
            onClick: () => this.select(m.channelId),
          });
        }
      }
    }
    this.refresh();
  }

  /** The tab shows how many messages wait unread. */
  updateTitle() {
    let n = this.unseenHere;
    for (const c of this.unreadCounts.values()) n += c;
    document.title = tabTitle(this.server.serverName, n);
  }

  // ---- start ----

  async start() {
    this.shellView = mountShell(this);
    this.servers = mountServers(this);
    this.settingsView = { open: (tab) => this.openSettings(tab) };
    this.views.push(this.shellView, this.servers);
    // The shell's tray wants its icons at once. A browser loads the controls
    // when voice starts, when the settings show the hotkeys, or at the first
    // key or mouse button that a hotkey uses (that first press only loads them).
    if (this.bridge) this.mountControls();
    const wake = (code) => {
      if (!this.controlsReady && (this.settings.hotkeys || []).some((b) => b.code === code)) this.mountControls();
    };
    window.addEventListener('keydown', (ev) => wake(ev.code), true);
    const MOUSE = { 1: 'Mouse3', 3: 'Mouse4', 4: 'Mouse5' };
    window.addEventListener('mousedown', (ev) => MOUSE[ev.button] && wake(MOUSE[ev.button]), true);
    document.getElementById('settings-button').addEventListener('click', () => this.loadPictures());
    // The administration screens load with the first welcome: the page before connecting stays light.
    this.hooks.welcome.push(() => this.mountAdministration());
    // The room list and the conversation come once they can be seen.
    document.getElementById('servers-dialog').addEventListener('close', () => this.mountConversation());

    this.conn.on('connecting', (e) => this.onConnecting(e));
    this.conn.on('welcome', (e) => this.onWelcome(e));
    this.conn.on('closed', (o) => this.onClosed(o));
    this.conn.on('message', (m) => this.onMessage(m));
    this.conn.on('ping', () => this.refresh());
    window.addEventListener('online', () => this.conn.reconnectNow());
    document.addEventListener('visibilitychange', () => {
      if (document.hidden || !this.unseenHere) return;
      this.unseenHere = 0;
      this.updateTitle();
    });
    window.addEventListener('pagehide', () => this.conn.disconnect());

    // The name from the address's fragment wins over every stored one.
    const fragment = new URLSearchParams(location.hash.slice(1));
    const fromFragment = fragment.get('name');
    if (location.hash) history.replaceState(null, '', location.pathname + location.search);
    this.servers.prefill({ nick: fromFragment ?? String(this.prefs.get(KEYS.nickname, '') || '') });

    this.identitiesReady = this.identities.load().catch((e) => notifyError(e.message));
    await this.identitiesReady;
    if (fromFragment === null && this.identities.active?.record.nick) this.servers.prefill({ nick: this.identities.active.record.nick });
    this.servers.open('');
    this.refresh();
  }
}

function safeStorage() {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

const bump = (map, key) => map.set(key, (map.get(key) || 0) + 1);
const objectOr = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
const arrayOr = (v) => (Array.isArray(v) ? v : []);

const app = new App();
/** For the tests and the browser console. */
window.pelmar = app;
app.start();
