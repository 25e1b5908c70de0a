// The shell's rules: the menu table, the page's own keys, and event subscriptions that
// resolve after their component has gone.
import { act, fireEvent, render } from '@testing-library/react';
import { MemoryRouter, useLocation } from 'react-router';
import { beforeEach, describe, expect, test, vi } from 'vitest';

// The application side of the bridge: events are delivered by the test, and each
// subscription resolves when the test says so.
const bridge = vi.hoisted(() => ({ handlers: new Map(), pending: [], unsubscribed: [] }));
vi.mock('../src/bridge.js', () => ({
  listenEvent: (name, handler) =>
    new Promise((resolve) => {
      bridge.pending.push(() => {
        bridge.handlers.set(name, handler);
        resolve(() => {
          bridge.unsubscribed.push(name);
          if (bridge.handlers.get(name) === handler) bridge.handlers.delete(name);
        });
      });
    }),
  invokeCommand: vi.fn(() => new Promise(() => {})),
  dragRegionMouseDown: () => {},
}));

import { HELP_OPEN_EVENT, routeMenuId } from '../src/shell/menuRouting.js';
import MenuBridge from '../src/shell/MenuBridge.jsx';

beforeEach(() => {
  bridge.handlers.clear();
  bridge.pending.length = 0;
  bridge.unsubscribed.length = 0;
});

async function resolveSubscriptions() {
  await act(async () => {
    while (bridge.pending.length) bridge.pending.shift()();
    await Promise.resolve();
  });
}

function Where({ into }) {
  into.path = useLocation().pathname;
  return null;
}

function mountBridge(start = '/settings') {
  const where = {};
  const view = render(
    <MemoryRouter initialEntries={[start]}>
      <MenuBridge />
      <Where into={where} />
    </MemoryRouter>,
  );
  return { where, view };
}

describe('menu ids', () => {
  test.each([
    ['open_settings', '/settings', undefined],
    ['view_catalog', '/catalog', undefined],
    ['view_library', '/library', undefined],
    ['help_diagnostics', '/diagnostics', undefined],
    ['help_open', null, null],
    ['help_shortcuts', null, 'shortcuts'],
    ['about', null, undefined],
    ['quit', null, undefined],
    ['toString', null, undefined],
    ['', null, undefined],
    [42, null, undefined],
    [null, null, undefined],
  ])('%s', (id, path, helpTab) => {
    const navigate = vi.fn();
    const help = vi.fn();
    window.addEventListener(HELP_OPEN_EVENT, help);
    routeMenuId(id, navigate);
    window.removeEventListener(HELP_OPEN_EVENT, help);
    if (path) expect(navigate.mock.calls).toEqual([[path]]);
    else expect(navigate).not.toHaveBeenCalled();
    if (helpTab === undefined) expect(help).not.toHaveBeenCalled();
    else expect(help.mock.calls.map(([e]) => e.detail ?? null)).toEqual([helpTab]);
  });
});

describe('MenuBridge', () => {
  test('a menu event navigates; one that the table does not know changes nothing', async () => {
    const { where } = mountBridge('/settings');
    await resolveSubscriptions();
    const deliver = (payload) => act(() => bridge.handlers.get('menu-event')({ payload }));
    deliver('view_library');
    expect(where.path).toBe('/library');
    deliver('no_such_item');
    expect(where.path).toBe('/library');
    deliver('help_diagnostics');
    expect(where.path).toBe('/diagnostics');
  });

  test('removed before its subscription resolved, it unsubscribes when it does', async () => {
    const { view } = mountBridge();
    view.unmount();
    expect(bridge.unsubscribed).toEqual([]);
    await resolveSubscriptions();
    expect(bridge.unsubscribed).toEqual(['menu-event']);
    expect(bridge.handlers.has('menu-event')).toBe(false);
  });

  test('Ctrl or Cmd with Alt and a digit key navigate; with Shift nothing happens', () => {
    const { where } = mountBridge('/settings');
    const press = (init) => {
      const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      act(() => {
        document.body.dispatchEvent(event);
      });
      return event.defaultPrevented;
    };
    expect(press({ code: 'Digit1', key: '¡', ctrlKey: true, altKey: true, shiftKey: true })).toBe(false);
    expect(where.path).toBe('/settings');
    expect(press({ code: 'Digit1', key: '1', ctrlKey: true })).toBe(false);
    expect(press({ code: 'Digit1', key: '1', altKey: true })).toBe(false);
    expect(where.path).toBe('/settings');
    // Option turns the digit into another character; the physical key counts.
    expect(press({ code: 'Digit1', key: '¡', metaKey: true, altKey: true })).toBe(true);
    expect(where.path).toBe('/catalog');
    expect(press({ code: 'Digit2', key: '™', ctrlKey: true, altKey: true })).toBe(true);
    expect(where.path).toBe('/library');
    expect(press({ code: 'Digit3', key: '3', ctrlKey: true, altKey: true })).toBe(false);
    expect(where.path).toBe('/library');
  });

  test('Backspace and Delete do nothing outside text entry, and edit inside it', () => {
    mountBridge();
    document.body.insertAdjacentHTML(
      'beforeend',
      '<input id="i"><textarea id="t"></textarea><select id="s"></select><div id="ce" contenteditable="true"></div><button id="b"></button>',
    );
    const outcome = {};
    for (const id of ['i', 't', 's', 'ce', 'b']) {
      const target = document.getElementById(id);
      if (id === 'ce') Object.defineProperty(target, 'isContentEditable', { value: true });
      for (const key of ['Backspace', 'Delete', 'a']) {
        outcome[`${id} ${key}`] = !fireEvent.keyDown(target, { key });
      }
    }
    outcome['body Backspace'] = !fireEvent.keyDown(document.body, { key: 'Backspace' });
    expect(outcome).toEqual({
      'i Backspace': false, 'i Delete': false, 'i a': false,
      't Backspace': false, 't Delete': false, 't a': false,
      's Backspace': false, 's Delete': false, 's a': false,
      'ce Backspace': false, 'ce Delete': false, 'ce a': false,
      'b Backspace': true, 'b Delete': true, 'b a': false,
      'body Backspace': true,
    });
  });

  test('the capture-phase handler still lets Backspace reach other handlers', () => {
    mountBridge();
    const later = vi.fn();
    document.body.addEventListener('keydown', later);
    fireEvent.keyDown(document.body, { key: 'Backspace' });
    document.body.removeEventListener('keydown', later);
    expect(later).toHaveBeenCalledTimes(1);
    expect(later.mock.calls[0][0].defaultPrevented).toBe(true);
  });
});
