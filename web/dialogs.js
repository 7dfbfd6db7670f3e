// Modal windows: opening and closing the page's dialogs, and one general
// prompt that asks for a text or a confirmation.
import { $, h } from './dom.js';

/** @param {HTMLDialogElement} dialog */
export function openDialog(dialog) {
  if (!dialog.open) dialog.showModal();
}

/** @param {HTMLDialogElement} dialog */
export function closeDialog(dialog) {
  if (dialog.open) dialog.close();
}

let pending = null;

/**
 * Asks for texts or a confirmation.
 * @param {{title: string, text?: string, fields?: Array<{label: string, value?: string, type?: string, maxLength?: number, multiline?: boolean}>,
 *   ok?: string, cancel?: string, danger?: boolean}} options
 * @returns {Promise<string[]|null>} the field values, or null when cancelled
 */
export function ask({ title, text = '', fields = [], ok = 'OK', cancel = 'Отмена', danger = false }) {
  const dialog = /** @type {HTMLDialogElement} */ ($('prompt-dialog'));
  pending?.(null);
  $('prompt-title').textContent = title;
  $('prompt-text').textContent = text;
  $('prompt-text').hidden = !text;
  const okButton = $('prompt-ok');
  okButton.textContent = ok;
  okButton.classList.toggle('button-danger', danger);
  okButton.classList.toggle('button-primary', !danger);
  $('prompt-cancel').textContent = cancel;
  const inputs = fields.map((f) =>
    f.multiline
      ? h('textarea', { class: 'prompt-input', value: f.value ?? '', maxLength: f.maxLength ?? 20000, rows: 6 })
      : h('input', { class: 'prompt-input', value: f.value ?? '', type: f.type || 'text', maxLength: f.maxLength ?? 500, autocomplete: 'off' }),
  );
  $('prompt-fields').replaceChildren(...fields.map((f, i) => h('label', { class: 'field' }, h('span', { class: 'field-label', text: f.label }), inputs[i])));
  return new Promise((resolve) => {
    const finish = (value) => {
      if (pending !== finish) return;
      pending = null;
      $('prompt-form').onsubmit = null;
      $('prompt-cancel').onclick = null;
      dialog.onclose = null;
      closeDialog(dialog);
      resolve(value);
    };
    pending = finish;
    $('prompt-form').onsubmit = (ev) => {
      ev.preventDefault();
      finish(inputs.map((i) => i.value));
    };
    $('prompt-cancel').onclick = () => finish(null);
    // A close event of an earlier use may arrive after this one opened.
    dialog.onclose = () => !dialog.open && finish(null);
    openDialog(dialog);
    (inputs[0] || okButton).focus();
  });
}

/** Asks one text; null when cancelled. */
export async function askText(title, { text = '', label = '', value = '', type = 'text', maxLength, ok } = {}) {
  const r = await ask({ title, text, fields: [{ label, value, type, maxLength }], ok });
  return r ? r[0] : null;
}

/** Asks for a yes or no. */
export async function confirmAction(title, { text = '', ok = 'Да', danger = false } = {}) {
  return (await ask({ title, text, ok, danger })) !== null;
}
