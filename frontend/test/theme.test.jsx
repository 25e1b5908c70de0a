// Theme resolution, the boot's order (theme before the first render) and the Settings
// page's theme state.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ calls: [], answers: [] }));
vi.mock('../src/bridge.js', () => ({
  // Each call takes the next answer the test queued: a value, an Error, or a promise.
  invokeCommand: vi.fn((name, args) => {
    bridge.calls.push([name, args]);
    const answer = bridge.answers.length ? bridge.answers.shift() : null;
    if (answer instanceof Error) return Promise.reject(answer.message);
    return Promise.resolve(answer);
  }),
  appVersion: vi.fn(() => Promise.resolve('0.1.1')),
  toAssetUrl: (p) => p,
  listenEvent: () => Promise.resolve(() => {}),
}));

import { boot } from '../src/boot.jsx';
import SettingsPage from '../src/settings/SettingsPage.jsx';
import { parseMode, readStoredMode, resolveTheme } from '../src/settings/theme.js';

// A window whose "(prefers-color-scheme: dark)" answer the test sets and changes.
function fakeSystem(dark) {
  const listeners = new Set();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_, fn) => listeners.add(fn),
    removeEventListener: (_, fn) => listeners.delete(fn),
  };
  window.matchMedia = vi.fn(() => query);
  return {
    listeners,
    switchTo(next) {
      dark = next;
      for (const fn of [...listeners]) fn({ matches: next });
    },
  };
}

const theme = () => document.documentElement.getAttribute('data-theme');

beforeEach(() => {
  bridge.calls.length = 0;
  bridge.answers.length = 0;
  document.documentElement.removeAttribute('data-theme');
});
afterEach(() => {
  delete window.matchMedia;
});

describe('resolution', () => {
  test.each([
    ['light', false, 'light'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['dark', true, 'dark'],
    ['system', false, 'light'],
    ['system', true, 'dark'],
  ])('%s with a dark system %s is %s', (mode, dark, expected) => {
    fakeSystem(dark);
    expect(resolveTheme(mode)).toBe(expected);
  });

  test('without media queries, or when they throw, the system look is light', () => {
    expect(resolveTheme('system', {})).toBe('light');
    expect(resolveTheme('system', { matchMedia: () => { throw new Error('no'); } })).toBe('light');
  });

  test.each([
    ['light', 'light'], ['dark', 'dark'], ['system', 'system'],
    ['purple', 'system'], ['', 'system'], [null, 'system'], ['Dark', 'system'], [' dark', 'system'],
  ])('stored %j reads as %s', (stored, mode) => {
    expect(parseMode(stored)).toBe(mode);
  });

  test('a failed read is the system mode', async () => {
    bridge.answers.push(new Error('database is locked'));
    expect(await readStoredMode()).toBe('system');
    expect(bridge.calls).toEqual([['settings_get', { key: 'theme' }]]);
  });
});

describe('boot', () => {
  function page() {
    document.body.innerHTML = '<div id="root"></div>';
    return document;
  }

  test.each([
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    ['system', true, 'dark'],
    [new Error('no database'), true, 'dark'],
    [new Error('no database'), false, 'light'],
  ])('stored %s (system dark: %s) is applied before the first render', async (stored, dark, expected) => {
    fakeSystem(dark);
    let release;
    const readMode = () =>
      new Promise((resolve, reject) => {
        release = () => (stored instanceof Error ? reject(stored) : resolve(stored));
      });
    const seenAtRender = [];
    const started = boot({ doc: page(), readMode, render: () => seenAtRender.push(theme()) });
    await Promise.resolve();
    expect(seenAtRender).toEqual([]);
    release();
    await started;
    expect(seenAtRender).toEqual([expected]);
  });

  test('without #root the boot stops and draws nothing', async () => {
    document.body.innerHTML = '';
    const render = vi.fn();
    await expect(boot({ doc: document, readMode: async () => 'dark', render })).rejects.toThrow(
      '#root element missing from index.html',
    );
    expect(render).not.toHaveBeenCalled();
  });
});

describe('Settings page', () => {
  const selected = () =>
    Array.from(document.querySelectorAll('[data-theme-choice][aria-pressed="true"]'), (b) => b.dataset.themeChoice);

  test.each([['purple'], [''], [null], [new Error('read failed')]])(
    'stored %j shows System selected',
    async (stored) => {
      fakeSystem(false);
      bridge.answers.push(stored);
      render(<SettingsPage />);
      await act(async () => {});
      expect(selected()).toEqual(['system']);
    },
  );

  test('choosing Dark applies it at once and stores it', async () => {
    fakeSystem(false);
    bridge.answers.push('light');
    render(<SettingsPage />);
    await act(async () => {});
    expect(selected()).toEqual(['light']);
    fireEvent.click(screen.getByText('Dark'));
    expect(theme()).toBe('dark');
    expect(selected()).toEqual(['dark']);
    expect(bridge.calls.at(-1)).toEqual(['settings_set', { key: 'theme', value: 'dark' }]);
  });

  test('a failed store keeps the chosen look', async () => {
    fakeSystem(false);
    bridge.answers.push('system', new Error('disk full'));
    render(<SettingsPage />);
    await act(async () => {});
    fireEvent.click(screen.getByText('Dark'));
    await act(async () => {});
    expect(theme()).toBe('dark');
    expect(selected()).toEqual(['dark']);
  });

  test('a choice made before the stored value arrives is not undone by it', async () => {
    fakeSystem(false);
    let answer;
    bridge.answers.push(new Promise((resolve) => (answer = resolve)));
    render(<SettingsPage />);
    fireEvent.click(screen.getByText('Dark'));
    await act(async () => answer('light'));
    expect(selected()).toEqual(['dark']);
    expect(theme()).toBe('dark');
  });

  test('System follows the system while shown; Light and leaving the page stop it', async () => {
    const system = fakeSystem(false);
    bridge.answers.push('system');
    const view = render(<SettingsPage />);
    await act(async () => {});
    expect(theme()).toBe('light');
    system.switchTo(true);
    expect(theme()).toBe('dark');
    fireEvent.click(screen.getByText('Light'));
    expect(theme()).toBe('light');
    system.switchTo(false);
    system.switchTo(true);
    expect(theme()).toBe('light');
    fireEvent.click(screen.getByText('System'));
    expect(theme()).toBe('dark');
    view.unmount();
    expect(system.listeners.size).toBe(0);
    system.switchTo(false);
    expect(theme()).toBe('dark');
  });

  test('the header and About show the product, its version and where photos stay', async () => {
    fakeSystem(false);
    render(<SettingsPage />);
    await act(async () => {});
    expect(screen.getByText('Tessary — Your offline photo catalog')).toBeTruthy();
    expect(document.querySelector('[data-version]').textContent).toBe('Version 0.1.1');
    expect(screen.getByText('Match macOS')).toBeTruthy();
  });
});
