// Decisions about shown screens that need no browser: who shares in a room,
// and which watched screens a new state ends or replaces.

/**
 * @typedef {{id: string, voiceChannel: string, screen: string}} SharerLike
 */

/**
 * The members sharing their screen in a room, in the state's order.
 * @template {SharerLike} M
 * @param {M[]} members
 * @param {string} room
 * @returns {M[]}
 */
export function sharersIn(members, room) {
  return room ? members.filter((m) => m.voiceChannel === room && !!m.screen) : [];
}

/**
 * What a new state means for the watched screens (by sharer connection id,
 * each made for one `screen` id): `drop` those whose sharer is gone, left
 * the own voice room or stopped; `rewatch` those who share anew under
 * another id (one connection per share, so the old one goes first).
 * @param {Map<string, {screen: string}>} watched
 * @param {SharerLike[]} members
 * @param {string} room  the own voice room, empty out of voice
 * @returns {{drop: string[], rewatch: string[]}}
 */
export function watchChanges(watched, members, room) {
  const drop = [];
  const rewatch = [];
  for (const [id, w] of watched) {
    const m = members.find((x) => x.id === id);
    if (!room || !m || m.voiceChannel !== room || !m.screen) drop.push(id);
    else if (m.screen !== w.screen) {
      drop.push(id);
      rewatch.push(id);
    }
  }
  return { drop, rewatch };
}

/** The video capture of a share: at most 30 frames a second and 1920×1080, with sound asked for. */
export const CAPTURE = Object.freeze({
  video: { frameRate: { ideal: 30, max: 30 }, width: { max: 1920 }, height: { max: 1080 } },
  audio: true,
});

export const SCREEN_MAX_BITRATE = 2_500_000;

/** A refusal or cancel of the picker by the user is not an error to show. */
export const userCancelled = (e) => e?.name === 'NotAllowedError' || e?.name === 'AbortError';
