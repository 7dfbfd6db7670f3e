// The shapes of the server's messages and the matching of replies to
// requests. No DOM: the page and the tests use it alike.

/**
 * @typedef {object} Attachment
 * @property {string} id
 * @property {string} [name]
 * @property {string} [mime]
 * @property {'image'|'video'|'audio'|'file'} [kind]
 * @property {number} [size]
 * @property {number} [width]
 * @property {number} [height]
 * @property {boolean} [gone]
 *
 * @typedef {object} ReplyQuote
 * @property {string} id
 * @property {string} [authorUid]
 * @property {string} [author]
 * @property {string} [text]
 * @property {boolean} [file]
 * @property {boolean} [gone]
 *
 * @typedef {object} ChatMessage
 * @property {string} id
 * @property {string} channelId
 * @property {string} authorUid
 * @property {string} author
 * @property {string} text
 * @property {Attachment} [file]
 * @property {string} at          RFC 3339
 * @property {boolean} [edited]
 * @property {string} [replyTo]
 * @property {ReplyQuote} [reply]
 *
 * @typedef {object} Member
 * @property {string} id          session id
 * @property {string} uid
 * @property {string} name
 * @property {string} alias
 * @property {boolean} registered
 * @property {boolean} admin
 * @property {boolean} owner
 * @property {string} role
 * @property {string} roleName
 * @property {string} roleColor
 * @property {boolean} serverMuted
 * @property {boolean} noVoice
 * @property {boolean} hand
 * @property {boolean} [hidden]
 * @property {string} voiceChannel
 * @property {string} voiceSession
 * @property {boolean} muted
 * @property {boolean} deafened
 * @property {boolean} speaking
 * @property {string} screen
 * @property {boolean} screenAudio
 * @property {string} avatar
 *
 * @typedef {object} Channel
 * @property {string} id
 * @property {string} categoryId
 * @property {string} name
 * @property {'text'|'voice'|'posts'} kind
 * @property {string} topic
 * @property {boolean} moderated
 * @property {boolean} [temp]
 * @property {string} [owner]
 * @property {boolean} [locked]
 * @property {boolean} [knock]
 * @property {number} [limit]
 * @property {number} [bitrate]
 *
 * @typedef {{id: string, name: string}} Category
 * @typedef {{id: string, name: string, color: string, position: number, perms: string[]}} Role
 * @typedef {{scope: string, roleId: string, allow: string[], deny: string[]}} Override
 * @typedef {{scope: string, uid: string, kind: string, name: string}} Grant
 * @typedef {{channelId: string, uid: string, name: string, at: number}} JoinRequest
 *
 * @typedef {object} Me
 * @property {boolean} owner
 * @property {string} role
 * @property {number} rank
 * @property {string[]} perms
 * @property {Record<string, string[]>} scopes
 *
 * @typedef {object} StateMessage
 * @property {'state'} type
 * @property {string} serverName
 * @property {string} welcome
 * @property {string} description
 * @property {string} serverAvatar
 * @property {string} serverBanner
 * @property {number} maxUploadMB
 * @property {string} version
 * @property {Category[]} categories
 * @property {Channel[]} channels
 * @property {Member[]} members
 * @property {Role[]} roles
 * @property {string} defaultRole
 * @property {Override[]} overrides
 * @property {Grant[]} grants
 * @property {JoinRequest[]} joinRequests
 * @property {string[]} waitingRooms
 * @property {string[]} roomPasses
 * @property {Me} me
 * @property {Record<string, string>|null} serverUpdate
 *
 * @typedef {{type: 'challenge', nonce: string, version: string}} ChallengeMessage
 * @typedef {{type: 'welcome', selfId: string, uid: string, name: string, iceServers: object[],
 *   uploadToken: string, version: string, avatar: string, owner: boolean}} WelcomeMessage
 * @typedef {{type: 'rejected', text: string, code: string}} RejectedMessage
 * @typedef {{type: 'kicked', text: string}} KickedMessage
 * @typedef {{type: 'error', text: string, requestId: string, code?: string, knock?: boolean}} ErrorMessage
 * @typedef {{type: 'history', channelId: string, messages: ChatMessage[], before: string, more: boolean, requestId: string}} HistoryMessage
 * @typedef {{type: 'message'|'message_edited', message: ChatMessage}} MessageEvent
 * @typedef {{type: 'message_deleted', channelId: string, messageId: string}} MessageDeletedEvent
 * @typedef {{type: string, requestId?: string, [key: string]: any}} ServerMessage
 */

export const TEXTS = {
  offline: 'Нет подключения к серверу',
  timeout: 'Сервер не ответил вовремя',
  closed: 'Подключение закрыто',
};

/** A failed request: the server's text, and for room entry its code and knock flag. */
export class RequestError extends Error {
  constructor(text, { code = '', knock = false } = {}) {
    super(text);
    this.code = code;
    this.knock = knock;
  }
}

/**
 * Open requests by request id. A reply of the expected type with the same id
 * settles the request; an "error" with that id fails it. A request may also
 * name a predicate for events that carry no request id (a chat message comes
 * back only as the broadcast of the new message).
 */
export class Requests {
  /** @param {{setTimeout: Function, clearTimeout: Function}} [timers] */
  constructor(timers = globalThis) {
    this.timers = timers;
    /** @type {Map<string, {expect: string, match?: (m: ServerMessage) => boolean, resolve: Function, reject: Function, timer: any}>} */
    this.open = new Map();
  }

  /**
   * @param {string} requestId
   * @param {{expect?: string, timeoutMs?: number, match?: (m: ServerMessage) => boolean}} [options]
   * @returns {Promise<ServerMessage>}
   */
  wait(requestId, { expect = 'done', timeoutMs = 30000, match } = {}) {
    return new Promise((resolve, reject) => {
      const timer = this.timers.setTimeout(() => this.settle(requestId, null, new RequestError(TEXTS.timeout)), timeoutMs);
      this.open.set(requestId, { expect, match, resolve, reject, timer });
    });
  }

  settle(requestId, value, error) {
    const r = this.open.get(requestId);
    if (!r) return;
    this.open.delete(requestId);
    this.timers.clearTimeout(r.timer);
    if (error) r.reject(error);
    else r.resolve(value);
  }

  /**
   * Offers a server message to the open requests. Returns true when a request
   * consumed it (it must then not be handled otherwise).
   * @param {ServerMessage} msg
   */
  handle(msg) {
    const id = msg.requestId;
    if (id && this.open.has(id)) {
      const r = this.open.get(id);
      if (msg.type === 'error') {
        this.settle(id, null, new RequestError(String(msg.text || ''), { code: msg.code || '', knock: !!msg.knock }));
        return true;
      }
      if (msg.type === r.expect) {
        this.settle(id, msg, null);
        return true;
      }
      return false;
    }
    if (!id) {
      for (const [rid, r] of this.open) {
        if (r.match && r.expect === msg.type && r.match(msg)) {
          this.settle(rid, msg, null);
          break;
        }
      }
    }
    return false;
  }

  /** Fails every open request with one text (the connection closed). */
  failAll(text = TEXTS.closed) {
    for (const id of [...this.open.keys()]) this.settle(id, null, new RequestError(text));
  }

  get size() {
    return this.open.size;
  }
}
