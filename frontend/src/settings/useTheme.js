import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../bridge.js';
import { applyTheme, DARK_QUERY, parseMode, resolveTheme, storeMode } from './theme.js';

// The theme state of the Settings page. While the page is shown with the mode "system",
// the UI follows the system's appearance as it changes.
export function useTheme() {
  const [mode, setModeState] = useState('system');
  // Set once the user has chosen: the answer of the read started at mount is then stale.
  const chosen = useRef(false);

  useEffect(() => {
    let live = true;
    invokeCommand('settings_get', { key: 'theme' }).then(
      (value) => {
        if (!live || chosen.current) return;
        const stored = parseMode(value);
        setModeState(stored);
        applyTheme(resolveTheme(stored));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (mode !== 'system' || typeof window.matchMedia !== 'function') return undefined;
    const query = window.matchMedia(DARK_QUERY);
    const onChange = (event) => applyTheme(event.matches ? 'dark' : 'light');
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, [mode]);

  const setMode = useCallback((next) => {
    chosen.current = true;
    setModeState(next);
    applyTheme(resolveTheme(next));
    storeMode(next).catch(() => {});
  }, []);

  return { mode, setMode };
}
