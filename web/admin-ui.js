// Pieces the administration windows share: a modal window made on first
// use, form fields, and a command sent with its error shown as a notice.
import { closeDialog } from './dialogs.js';
import { h, iconButton } from './dom.js';
import { notifyError } from './notices.js';

/**
 * A modal window with a title and a close button, appended to the page once.
 * @returns {{dialog: HTMLDialogElement, title: HTMLElement, body: HTMLElement}}
 */
export function buildDialog(id, titleText, className = '') {
  const existing = document.getElementById(id);
  if (existing) {
    return { dialog: /** @type {HTMLDialogElement} */ (existing), title: existing.querySelector('.dialog-title'), body: existing.querySelector('.admin-dialog-body') };
  }
  const title = h('h2', { class: 'dialog-title', text: titleText });
  const body = h('div', { class: 'admin-dialog-body' });
  const dialog = /** @type {HTMLDialogElement} */ (
    h('dialog', { class: `dialog ${className}`.trim(), id }, h('div', { class: 'dialog-head' }, title, iconButton('x', 'Закрыть', () => closeDialog(dialog))), body)
  );
  document.body.appendChild(dialog);
  return { dialog, title, body };
}

/** A labelled field around a control. */
export function field(label, control, className = '') {
  return h('label', { class: `field ${className}`.trim() }, h('span', { class: 'field-label', text: label }), control);
}

/** A switch with its label. */
export function switchField(label, input) {
  return h('label', { class: 'switch' }, input, h('span', { class: 'switch-track' }), label);
}

export function checkbox(checked = false, props = {}) {
  return /** @type {HTMLInputElement} */ (h('input', { type: 'checkbox', checked, ...props }));
}

/** A select of [value, label] pairs. */
export function select(options, value, props = {}) {
  const el = /** @type {HTMLSelectElement} */ (h('select', props, options.map(([v, label]) => h('option', { value: String(v), text: label }))));
  el.value = String(value);
  return el;
}

/**
 * Sends a command and waits for its reply; an error reply becomes a red
 * notice with the server's text and the result null, so forms keep their
 * content.
 * @param {import('./app.js').App} app
 */
export async function run(app, command, options) {
  try {
    return await app.conn.request(command, options);
  } catch (e) {
    notifyError(e.message);
    return null;
  }
}

/** The rank of a member or user record, as the server ranks people. */
function rankOfPerson(server, person) {
  if (person.owner) return 1073741824;
  const role = server.roles.find((r) => r.id === person.role) || server.roles.find((r) => r.id === server.defaultRole);
  return role ? role.position : 0;
}

/** Whether the viewer outranks a person (the server's rule for acting on them). */
export function outranks(server, person) {
  if (server.me.owner && !person.owner) return true;
  return server.me.rank > rankOfPerson(server, person);
}
