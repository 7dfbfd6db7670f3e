// The settings window's hotkeys: the list of bindings, adding, removing,
// choosing the action and capturing a new combination.
import { $, h, iconButton } from './dom.js';
import { ACTIONS, comboLabel, newBindingId } from './hotkeys.js';

const TEXTS = {
  press: 'Нажмите клавишу… (Esc — отмена)',
  change: 'Нажмите, чтобы назначить другую клавишу',
  remove: 'Удалить',
  action: 'Действие',
};

/**
 * @param {import('./app.js').App} app
 * @param {{capture: (done: (r: any) => void) => () => void}} input
 */
export function mountHotkeySettings(app, input) {
  const list = $('hotkey-list');
  let capturingId = '';
  let stopCapture = () => {};

  const save = (hotkeys) => {
    app.saveSettings({ hotkeys });
    render();
  };

  function change(id, patch) {
    save(app.settings.hotkeys.map((b) => (b.id === id ? { ...b, ...patch } : b)));
  }

  function capture(id) {
    stopCapture();
    capturingId = id;
    stopCapture = input.capture((r) => {
      capturingId = '';
      if (r.combo) change(id, r.combo);
      else render();
    });
    render();
  }

  function row(b) {
    const select = /** @type {HTMLSelectElement} */ (
      h(
        'select',
        { attrs: { 'aria-label': TEXTS.action }, on: { change: () => change(b.id, { action: select.value }) } },
        ACTIONS.map((a) => h('option', { value: a.action, text: a.label })),
      )
    );
    select.value = b.action;
    const capturing = capturingId === b.id;
    return h(
      'li',
      { class: 'hotkey', dataset: { id: b.id } },
      select,
      h('button', {
        class: `button button-small hotkey-combo${capturing ? ' capturing' : ''}`,
        type: 'button',
        title: TEXTS.change,
        text: capturing ? TEXTS.press : comboLabel(b),
        on: { click: () => capture(b.id) },
      }),
      iconButton('trash', TEXTS.remove, () => {
        if (capturingId === b.id) stopCapture();
        capturingId = '';
        save(app.settings.hotkeys.filter((x) => x.id !== b.id));
      }, 'icon-button-small icon-button-danger'),
    );
  }

  let shown = '';
  function render() {
    shown = JSON.stringify([app.settings.hotkeys, capturingId]);
    list.replaceChildren(...app.settings.hotkeys.map(row));
  }

  $('hotkey-add').addEventListener('click', () => {
    const b = { id: newBindingId(), action: 'ptt', code: '' };
    app.saveSettings({ hotkeys: [...app.settings.hotkeys, b] });
    capture(b.id);
  });

  return {
    update() {
      // Redrawn only on change: an open action list must survive other redraws.
      if (JSON.stringify([app.settings.hotkeys, capturingId]) !== shown) render();
    },
    /** Closing the window stops a capture in progress. */
    close() {
      stopCapture();
      capturingId = '';
    },
  };
}
