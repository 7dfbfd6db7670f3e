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
  if (!hasScheme && !WRITTEN_PORT.test(t)) url.port = String(DEFAULT_PORT);
  return { origin: url.origin, protocol: url.protocol, hostname: url.hostname, host: url.host };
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
