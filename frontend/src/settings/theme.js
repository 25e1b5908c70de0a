import { invokeCommand } from '../bridge.js';

// The look of the UI: the user's mode (light, dark or the system's), kept in the settings
// key `theme`, and the resolved theme written as `data-theme` on the html element, which
// is all the stylesheet looks at.

export const THEME_MODES = ['light', 'dark', 'system'];
export const DARK_QUERY = '(prefers-color-scheme: dark)';

// A stored value as a mode: anything but the three known ones means the system's look.
export function parseMode(value) {
  return THEME_MODES.includes(value) ? value : 'system';
}

function systemPrefersDark(win = globalThis.window) {
  try {
    return typeof win?.matchMedia === 'function' && win.matchMedia(DARK_QUERY).matches === true;
  } catch {
    return false;
  }
}

// "light" or "dark" for a mode; the system's look is read from the media query.
export function resolveTheme(mode, win = globalThis.window) {
  if (mode === 'light' || mode === 'dark') return mode;
  return systemPrefersDark(win) ? 'dark' : 'light';
}

export function applyTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme);
}

// The stored mode; a missing or unknown value, or a failed read, is "system".
export async function readStoredMode() {
  try {
    return parseMode(await invokeCommand('settings_get', { key: 'theme' }));
  } catch {
    return 'system';
  }
}

export function storeMode(mode) {
  return invokeCommand('settings_set', { key: 'theme', value: mode });
}
