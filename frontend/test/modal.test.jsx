// The quit question: one dialog however often it is asked, closed by Escape, Close and
// Keep working but not by the backdrop; Quit anyway calls force_quit and stays on refusal.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, expect, test, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ handlers: new Map(), invoked: [], refuse: false }));
vi.mock('../src/bridge.js', () => ({
  listenEvent: (name, handler) => {
    bridge.handlers.set(name, handler);
    return Promise.resolve(() => bridge.handlers.delete(name));
  },
  invokeCommand: (name, args) => {
    bridge.invoked.push(name);
    return bridge.refuse ? Promise.reject('not now') : new Promise(() => {});
  },
}));

import QuitConfirmDialog from '../src/modal/QuitConfirmDialog.jsx';

beforeEach(() => {
  bridge.handlers.clear();
  bridge.invoked.length = 0;
  bridge.refuse = false;
});

async function mount() {
  const view = render(<QuitConfirmDialog />);
  await act(async () => {});
  const ask = () => act(() => bridge.handlers.get('confirm-quit')({ payload: null }));
  return { view, ask };
}

const dialogs = () => screen.queryAllByRole('dialog');

test('asked twice, one dialog; the backdrop keeps it; Escape, Close and Keep working close it', async () => {
  const { ask } = await mount();
  expect(dialogs()).toHaveLength(0);
  ask();
  ask();
  expect(dialogs()).toHaveLength(1);
  expect(screen.getByRole('dialog').getAttribute('aria-labelledby')).toBe('modal-title');
  expect(document.getElementById('modal-title').textContent).toBe('Pairmark is still processing');

  fireEvent.click(screen.getByRole('dialog'));
  expect(dialogs()).toHaveLength(1);

  fireEvent.keyDown(window, { key: 'Enter' });
  expect(dialogs()).toHaveLength(1);
  fireEvent.keyDown(window, { key: 'Escape' });
  expect(dialogs()).toHaveLength(0);

  for (const close of [() => screen.getByLabelText('Close'), () => screen.getByText('Keep working')]) {
    ask();
    fireEvent.click(close());
    expect(dialogs()).toHaveLength(0);
  }
  expect(bridge.invoked).toEqual([]);
});

test('Quit anyway calls force_quit; a refusal leaves the dialog for another choice', async () => {
  const { ask } = await mount();
  bridge.refuse = true;
  ask();
  fireEvent.click(screen.getByText('Quit anyway'));
  await act(async () => {});
  expect(bridge.invoked).toEqual(['force_quit']);
  expect(dialogs()).toHaveLength(1);
  fireEvent.click(screen.getByText('Quit anyway'));
  expect(bridge.invoked).toEqual(['force_quit', 'force_quit']);
});

test('removed, it stops listening for the question', async () => {
  const { view } = await mount();
  expect(bridge.handlers.has('confirm-quit')).toBe(true);
  view.unmount();
  expect(bridge.handlers.has('confirm-quit')).toBe(false);
});
