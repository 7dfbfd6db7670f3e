// Server addresses as people type them: "host", "host:port", a URL with a
// scheme, or a bracketed IPv6 address. A server is identified by its origin.

export const DEFAULT_PORT = 7700;

export const ADDRESS_HINT =
  'Укажите адрес сервера: домен, например chat.example.com, или IP-адрес с портом, например 203.0.113.5:7700';
export const FAVORITE_ADDRESS_HINT = 'Укажите домен или IP, например chat.example.com';

/**
 * @typedef {object} ServerAddress
 * @property {string} origin    scheme, host and port, as the browser writes it
 * @property {string} protocol  "http:" or "https:"
 * @property {string} hostname  host without port (IPv6 in brackets)
 * @property {string} host      host with the port when it is not the scheme's standard one
 */

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;
// "host:port" at the start of a text without a scheme; the host may be a
// bracketed IPv6 address.
const WRITTEN_PORT = /^(\[[^\]]*\]|[^/?#[\]:]*):\d/;

/**
 * Parses a typed address. Without a scheme the scheme is https in the desktop
 * shell and the page's own otherwise, and the port is 7700 unless written; a
 * written scheme without a port keeps that scheme's standard port.
 * @param {string} text
 * @param {{shell?: boolean, pageProtocol?: string}} [where]
 * @returns {ServerAddress|null}
 */
export function parseAddress(text, { shell = false, pageProtocol = 'http:' } = {}) {
  const t = String(text ?? '').trim();
  if (!t) return null;
  const hasScheme = SCHEME.test(t);
  const fallback = shell || pageProtocol !== 'http:' ? 'https:' : 'http:';
  let url;
  try {
    url = new URL(hasScheme ? t : `${fallback}//${t}`);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (!url.hostname || url.username || url.password) return null;
  if (url.pathname !== '/' || url.search || url.hash) return null;
  // A lone "?" or "#" leaves search and hash empty; refuse those too.
  if (/[?#]/.test(t)) return null;
  if (!validHost(url.hostname, t.replace(SCHEME, ''))) return null;
  if (!hasScheme && !WRITTEN_PORT.test(t)) url.port = String(DEFAULT_PORT);
  return { origin: url.origin, protocol: url.protocol, hostname: url.hostname, host: url.host };
}

const IPV4 = /^\d{1,3}(\.\d{1,3}){3}$/;
const LABEL = /^(?!-)[a-z0-9-]{1,63}(?<!-)$/;

/**
 * Whether the URL parser's host is a real name or address: a bracketed IPv6
 * address, an IPv4 address written as four numbers (the parser also turns
 * "999" or "1.2.3" into addresses), or a DNS name of letters, digits and
 * hyphens (international names arrive as punycode). A lone "http" or "https"
 * is a scheme typed without its slashes, not a host.
 * @param {string} hostname  as the URL parser gives it
 * @param {string} typed     the typed text without its scheme
 */
function validHost(hostname, typed) {
  if (hostname.startsWith('[')) return true;
  if (IPV4.test(hostname)) {
    return IPV4.test(typed.replace(/[:/].*$/, ''));
  }
  if (hostname.length > 253 || hostname === 'http' || hostname === 'https') return false;
  const labels = hostname.replace(/\.$/, '').split('.');
  return labels.every((l) => LABEL.test(l)) && !/^\d+$/.test(labels.at(-1));
}

// What a host field holds when a port was typed or pasted into it.
const HOST_WITH_PORT = /^((?:[a-z][a-z0-9+.-]*:\/\/)?(?:\[[^\]]*\]|[^:/?#[\]]+)):(\d*)\/?$/i;

/**
 * Splits "host:port" typed into the host field so that the port can move to
 * its own field. Returns null when the text holds no port.
 * @param {string} text
 * @returns {{host: string, port: string}|null}
 */
export function splitHostPort(text) {
  const m = HOST_WITH_PORT.exec(String(text ?? '').trim());
  if (!m) return null;
  // "https:" on its way to "https://…" is a scheme being typed, not a host.
  if (!m[2] && /^https?$/i.test(m[1])) return null;
  return { host: m[1], port: portDigits(m[2]) };
}

/** The port field keeps only digits, at most five. */
export function portDigits(text) {
  return String(text ?? '').replace(/\D+/g, '').slice(0, 5);
}

/** Joins the two fields back into one address text. */
export function joinHostPort(host, port) {
  const h = String(host ?? '').trim().replace(/\/+$/, '');
  const p = portDigits(port);
  return p ? `${h}:${p}` : h;
}

/**
 * Splits an origin into the two fields, for showing a stored server; the
 * scheme stays written unless it is the one a bare host would get.
 * @param {string} origin
 * @param {{shell?: boolean, pageProtocol?: string}} [where]
 */
export function fieldsOfOrigin(origin, { shell = false, pageProtocol = 'http:' } = {}) {
  try {
    const u = new URL(origin);
    const fallback = shell || pageProtocol !== 'http:' ? 'https:' : 'http:';
    if (u.protocol === fallback && u.port) return { host: u.hostname, port: u.port };
    return { host: `${u.protocol}//${u.hostname}`, port: u.port };
  } catch {
    return { host: '', port: '' };
  }
}

/** The WebSocket address of a server's origin. */
export function socketURL(origin) {
  const u = new URL(origin);
  return `${u.protocol === 'https:' ? 'wss:' : 'ws:'}//${u.host}/ws`;
}

export const PROBE_TIMEOUT_MS = 4000;

export const PROBE_TEXTS = {
  silent: 'Сервер не ответил. Проверьте адрес, порт и что сервер запущен.',
  // A certificate the browser does not trust yet also looks like silence.
  silentTls:
    'Сервер не ответил. Проверьте адрес, порт и что сервер запущен. Если у сервера собственный сертификат, откройте его адрес в браузере и подтвердите сертификат.',
  foreign: 'По этому адресу отвечает не сервер PELMAR. Проверьте адрес и порт.',
};

/**
 * Asks a server's information endpoint whether it is one of ours before the
 * page leaves for it: an address that does not answer would leave the person
 * on the browser's error page.
 * @param {string} origin
 * @param {{fetch: typeof fetch, timeoutMs?: number}} io
 * @returns {Promise<{info: object} | {error: string}>}
 */
export async function probeServer(origin, { fetch, timeoutMs = PROBE_TIMEOUT_MS }) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  const url = `${origin}/api/info`;
  const init = { cache: /** @type {RequestCache} */ ('no-store'), credentials: /** @type {RequestCredentials} */ ('omit'), referrerPolicy: /** @type {ReferrerPolicy} */ ('no-referrer'), signal: ctl.signal };
  let res;
  try {
    res = await fetch(url, init);
  } catch {
    // Our servers allow any origin here; a refusal may still be another web
    // server, which an opaque request tells apart from silence.
    let answered = false;
    if (!ctl.signal.aborted) {
      try {
        await fetch(url, { ...init, mode: 'no-cors' });
        answered = true;
      } catch {
        answered = false;
      }
    }
    clearTimeout(timer);
    if (answered) return { error: PROBE_TEXTS.foreign };
    return { error: origin.startsWith('https:') ? PROBE_TEXTS.silentTls : PROBE_TEXTS.silent };
  }
  try {
    const info = res.ok ? await res.json() : null;
    if (info && typeof info === 'object' && typeof info.version === 'string' && typeof info.name === 'string') return { info };
    return { error: PROBE_TEXTS.foreign };
  } catch {
    if (!ctl.signal.aborted) return { error: PROBE_TEXTS.foreign };
    return { error: origin.startsWith('https:') ? PROBE_TEXTS.silentTls : PROBE_TEXTS.silent };
  } finally {
    clearTimeout(timer);
  }
}
