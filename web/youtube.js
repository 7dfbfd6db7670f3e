// YouTube links: the video id (the same rules as the server's previewer), the
// start time of a "t" parameter, and the address of the no-cookie player.
// No DOM.

export const EMBED_ORIGIN = 'https://www.youtube-nocookie.com';

const ID = /^[A-Za-z0-9_-]{11}$/;
const MAIN_HOSTS = new Set(['youtube.com', 'music.youtube.com', 'youtube-nocookie.com']);

function parse(address) {
  try {
    const u = new URL(String(address || ''));
    return u.protocol === 'http:' || u.protocol === 'https:' ? u : null;
  } catch {
    return null;
  }
}

/** The 11-character video id of a YouTube link, or "". */
export function youtubeId(address) {
  const u = parse(address);
  if (!u) return '';
  let host = u.hostname.toLowerCase();
  if (host.startsWith('www.')) host = host.slice(4);
  if (host.startsWith('m.')) host = host.slice(2);
  const path = u.pathname.replace(/^\/+|\/+$/g, '');
  let candidate = '';
  if (host === 'youtu.be') candidate = path;
  else if (MAIN_HOSTS.has(host)) {
    const seg = path.split('/');
    if (seg[0] === 'watch') candidate = u.searchParams.get('v') || '';
    else if (seg.length >= 2 && ['shorts', 'embed', 'live', 'v'].includes(seg[0])) candidate = seg[1];
  }
  return ID.test(candidate) ? candidate : '';
}

/**
 * The start time in seconds of a link's "t" parameter: "1h2m3s", "90s" or
 * "90"; 0 when absent or unreadable.
 */
export function youtubeStart(address) {
  const u = parse(address);
  const t = (u?.searchParams.get('t') || '').trim().toLowerCase();
  if (/^\d+s?$/.test(t)) return parseInt(t, 10);
  const m = /^(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s)?$/.exec(t);
  if (!t || !m) return 0;
  return Number(m[1] || 0) * 3600 + Number(m[2] || 0) * 60 + Number(m[3] || 0);
}

/** The embedded player's address for a video id and start time. */
export function embedURL(id, start = 0) {
  const q = new URLSearchParams({ autoplay: '1', rel: '0' });
  if (start > 0) q.set('start', String(start));
  return `${EMBED_ORIGIN}/embed/${encodeURIComponent(id)}?${q}`;
}

/** The video's page on YouTube itself. */
export function watchURL(id, start = 0) {
  return `https://www.youtube.com/watch?v=${encodeURIComponent(id)}${start > 0 ? `&t=${start}s` : ''}`;
}
