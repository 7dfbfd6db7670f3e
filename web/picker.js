// The screen picker that the desktop shell shows before a screen share: the
// shell lists screens and windows through `window.pelmarPicker` and learns
// the choice (or a cancel, as a null id) the same way. A plain browser has no
// bridge: the page then only says where it works.
import { h } from './dom.js';
import { createPrefs, KEYS, settingsFrom } from './settings.js';

const TEXTS = {
  noScreens: 'Экраны не найдены.',
  noWindows: 'Нет открытых окон, которые можно показать.',
  silent: 'Участники увидят только выбранное.',
  withSound: 'Зрители услышат всё, что играет на компьютере, — в том числе голоса из PELMAR. Удобно для видео и игр.',
};

/**
 * @typedef {{id: string, name: string, screen: boolean, thumbnail: string}} Source
 */

/** Screens and windows apart, and the source chosen at the start (the first screen). */
export function splitSources(list) {
  const ok = (Array.isArray(list) ? list : []).filter((s) => s && typeof s.id === 'string' && s.id);
  const screens = ok.filter((s) => s.screen === true);
  const windows = ok.filter((s) => s.screen !== true);
  return { screens, windows, initial: screens[0]?.id || windows[0]?.id || '' };
}

function storage() {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

function applyTheme() {
  const s = settingsFrom(createPrefs(storage()).get(KEYS.settings));
  const light = window.matchMedia?.('(prefers-color-scheme: light)').matches;
  document.documentElement.dataset.theme = s.theme === 'system' ? (light ? 'light' : 'dark') : s.theme;
}

async function start() {
  applyTheme();
  const bridge = /** @type {any} */ (window).pelmarPicker;
  const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
  if (!bridge || typeof bridge.sources !== 'function' || typeof bridge.choose !== 'function') {
    $('picker').hidden = true;
    $('picker-unavailable').hidden = false;
    return;
  }

  const store = storage();
  const audio = /** @type {HTMLInputElement} */ ($('picker-audio'));
  audio.checked = store?.getItem(KEYS.shareAudio) === '1';
  const note = () => ($('picker-note').textContent = audio.checked ? TEXTS.withSound : TEXTS.silent);
  audio.addEventListener('change', () => {
    try {
      store?.setItem(KEYS.shareAudio, audio.checked ? '1' : '0');
    } catch {
      // the choice still holds for this share
    }
    note();
  });
  note();

  let sources = splitSources([]);
  try {
    sources = splitSources(await bridge.sources());
  } catch {
    // an empty list says what there is to say
  }
  let tab = sources.screens.length || !sources.windows.length ? 'screens' : 'windows';
  let selected = sources.initial;
  let finished = false;

  const finish = (id) => {
    if (finished) return;
    finished = true;
    bridge.choose(id, id ? audio.checked : false);
  };

  function draw() {
    for (const b of document.querySelectorAll('[data-tab]')) {
      const on = b.getAttribute('data-tab') === tab;
      b.classList.toggle('tab-active', on);
      b.setAttribute('aria-selected', String(on));
    }
    const list = tab === 'screens' ? sources.screens : sources.windows;
    $('picker-grid').replaceChildren(
      ...(list.length
        ? list.map((s) =>
            h(
              'button',
              {
                class: `picker-source${s.id === selected ? ' picker-source-on' : ''}`,
                type: 'button',
                attrs: { role: 'option', 'aria-selected': String(s.id === selected) },
                on: {
                  click: () => {
                    selected = s.id;
                    draw();
                  },
                  dblclick: () => finish(s.id),
                },
              },
              h('img', { class: 'picker-thumb', src: String(s.thumbnail || ''), alt: '' }),
              h('span', { class: 'picker-name', text: String(s.name || '') }),
            ),
          )
        : [h('p', { class: 'panel-note', text: tab === 'screens' ? TEXTS.noScreens : TEXTS.noWindows })]),
    );
    /** @type {HTMLButtonElement} */ ($('picker-share')).disabled = !selected;
  }

  for (const b of document.querySelectorAll('[data-tab]')) {
    b.addEventListener('click', () => {
      tab = b.getAttribute('data-tab') || 'screens';
      draw();
    });
  }
  $('picker-cancel').addEventListener('click', () => finish(null));
  $('picker-share').addEventListener('click', () => selected && finish(selected));
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') finish(null);
    else if (ev.key === 'Enter' && selected && !(ev.target instanceof HTMLButtonElement && ev.target.id === 'picker-cancel')) {
      ev.preventDefault();
      finish(selected);
    }
  });
  draw();
}

if (typeof document !== 'undefined') start();
