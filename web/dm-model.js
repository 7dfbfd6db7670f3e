// What the page knows of direct conversations, without DOM: the list of
// conversations (most recent first) and, per peer, the decrypted messages
// merged by id and ordered by time.

/** @typedef {import('./dm-crypto.js').OpenedMessage} OpenedMessage */

const when = (at) => {
  const t = Date.parse(at);
  return Number.isNaN(t) ? 0 : t;
};

/** Orders messages by time, then by id so that equal times keep one order. */
export function byTime(a, b) {
  return when(a.at) - when(b.at) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}

/** One conversation: its decrypted messages and how far back it is loaded. */
export class Conversation {
  constructor() {
    /** @type {Map<string, OpenedMessage>} */
    this.byId = new Map();
    /** @type {OpenedMessage[]} oldest first */
    this.messages = [];
    this.loaded = false; // the newest page has arrived
    this.requested = false;
    this.more = false; // older messages wait on the server
    this.loadingOlder = false;
  }

  /** Adds messages, replacing any with the same id. */
  merge(entries) {
    for (const e of entries) if (e && e.id) this.byId.set(e.id, e);
    this.messages = [...this.byId.values()].sort(byTime);
  }

  /**
   * Takes a history page. The newest page sets "more"; an older page
   * ("before" given) sets it only when it is the one asked for last.
   * @param {OpenedMessage[]} entries
   * @param {{ more: boolean, before: string }} page
   */
  addPage(entries, { more, before }) {
    this.merge(entries);
    if (!before) {
      if (!this.loaded) this.more = more;
      this.loaded = true;
    } else if (before === this.askedBefore) {
      this.more = more;
      this.loadingOlder = false;
    }
  }

  /** The id to ask the page before, or '' when nothing is loaded. */
  get oldestId() {
    return this.messages[0]?.id || '';
  }
}

/**
 * @typedef {object} Peer  one row of the conversation list
 * @property {string} uid
 * @property {string} name
 * @property {string} avatar
 * @property {string} lastAt
 */

/**
 * The conversation list from "dm_list": rows in the server's order, a new
 * message moves (or adds) its peer to the top.
 */
export class PeerList {
  constructor() {
    /** @type {Peer[]} */
    this.peers = [];
  }

  /** Takes the server's list over whole. */
  set(list) {
    this.peers = (Array.isArray(list) ? list : [])
      .filter((p) => p && typeof p.uid === 'string')
      .map((p) => ({ uid: p.uid, name: typeof p.name === 'string' ? p.name : '', avatar: typeof p.avatar === 'string' ? p.avatar : '', lastAt: typeof p.lastAt === 'string' ? p.lastAt : '' }));
  }

  get(uid) {
    return this.peers.find((p) => p.uid === uid) || null;
  }

  /**
   * A message with this peer: the row goes to the top with the new time; a
   * peer not yet listed is added there with the name known so far.
   */
  touch(uid, { name = '', at = '' } = {}) {
    const old = this.get(uid);
    const row = { uid, name: old?.name || name, avatar: old?.avatar || '', lastAt: at || old?.lastAt || '' };
    this.peers = [row, ...this.peers.filter((p) => p.uid !== uid)];
  }

  clear() {
    this.peers = [];
  }
}

/** The selection key of a direct conversation in the page's state. */
export const DM_PREFIX = 'dm:';
export const dmKey = (uid) => DM_PREFIX + uid;
/** The peer of a selection, or '' when a channel is selected. */
export const dmPeerOf = (selected) => (String(selected || '').startsWith(DM_PREFIX) ? selected.slice(DM_PREFIX.length) : '');
