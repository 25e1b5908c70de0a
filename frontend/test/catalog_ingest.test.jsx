// The catalog task as the page owns it: the one-task guard, progress into the tray, cancel,
// and what the end of a run reports. The application side of the bridge is played by the
// test: it answers each command when the test says so and delivers progress events.
import { act, render } from '@testing-library/react';
import { beforeEach, describe, expect, test, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ handlers: new Map(), calls: [] }));
vi.mock('../src/bridge.js', () => ({
  listenEvent: (name, handler) => {
    bridge.handlers.set(name, handler);
    return Promise.resolve(() => bridge.handlers.delete(name));
  },
  invokeCommand: (name, args) =>
    new Promise((resolve, reject) => bridge.calls.push({ name, args, resolve, reject })),
}));

import { CatalogIngestProvider, INGEST_DONE_EVENT, useCatalogIngest } from '../src/catalog/CatalogIngestProvider.jsx';
import { TasksProvider, useTasks } from '../src/tasks/TasksProvider.jsx';
import { ToastProvider, useToast } from '../src/toast/ToastProvider.jsx';

beforeEach(() => {
  bridge.handlers.clear();
  bridge.calls.length = 0;
});

function mount() {
  const seen = {};
  function Probe() {
    seen.ingest = useCatalogIngest();
    seen.tasks = useTasks().tasks;
    seen.toasts = useToast().toasts;
    return null;
  }
  render(
    <ToastProvider>
      <TasksProvider>
        <CatalogIngestProvider>
          <Probe />
        </CatalogIngestProvider>
      </TasksProvider>
    </ToastProvider>,
  );
  return seen;
}

const emit = (payload) => act(() => bridge.handlers.get('catalog-ingest-progress')({ payload }));
const lastToast = (seen) => {
  const t = seen.toasts[seen.toasts.length - 1];
  return t && [t.message, t.type];
};
const call = (name) => bridge.calls.find((c) => c.name === name);

const INGEST_RESULT = {
  root: '/m/Games',
  volume_label: 'Shoot',
  files_seen: 12,
  groups: 12,
  new_assets: 12,
  existing_assets: 0,
  instances_written: 12,
  skipped_unchanged: 0,
  cancelled: false,
  orphans_removed: 0,
  derivative_errors: [],
  hash_errors: [],
};

test('outside the provider the hook names it', () => {
  function Bare() {
    useCatalogIngest();
    return null;
  }
  vi.spyOn(console, 'error').mockImplementation(() => {});
  expect(() => render(<Bare />)).toThrow('useCatalogIngest must be used inside <CatalogIngestProvider>');
  console.error.mockRestore();
});

test('an ingest: tray task, progress, success toast and the done event', async () => {
  const seen = mount();
  const done = vi.fn();
  window.addEventListener(INGEST_DONE_EVENT, done);
  // Before any task, events change nothing.
  await act(async () => {});
  emit({ phase: 'ingest', done: 5, total: 10, current: 'x.jpg' });
  expect(seen.ingest.progress).toBeNull();

  act(() => {
    seen.ingest.start({ root: '/m/Games', label: 'Games' });
  });
  expect(bridge.calls.map((c) => [c.name, c.args])).toEqual([['catalog_ingest', { root: '/m/Games' }]]);
  expect(seen.ingest.isRunning).toBe(true);
  expect(seen.tasks.map((t) => t.name)).toEqual(['Catalog · Games']);

  emit({ phase: 'scan', done: 0, total: 0, current: '/m/Games' });
  expect(seen.ingest.progress.phase).toBe('scan');
  expect(seen.tasks[0].progress).toBeUndefined();
  emit({ phase: 'ingest', done: 10, total: 40, current: 'a.jpg' });
  expect(seen.tasks[0].progress).toBe(0.25);

  await act(async () => call('catalog_ingest').resolve(INGEST_RESULT));
  expect(seen.tasks[0].status).toBe('success');
  expect(lastToast(seen)).toEqual(['Cataloged Shoot: 12 new, 0 already known', 'success']);
  expect(seen.ingest.isRunning).toBe(false);
  expect(seen.ingest.progress).toBeNull();
  expect(done).toHaveBeenCalledTimes(1);
  window.removeEventListener(INGEST_DONE_EVENT, done);
});

describe('one task at a time', () => {
  test.each([
    ['two ingests in one turn', 'ingest', 'ingest', 'A catalog ingest is already running — watch the tasks tray.'],
    ['an ingest during a regeneration', 'regenerate', 'ingest', 'A catalog ingest is already running — watch the tasks tray.'],
    ['a regeneration during an ingest', 'ingest', 'regenerate', 'A catalog task is already running — watch the tasks tray.'],
  ])('%s', async (_, first, second, message) => {
    const seen = mount();
    const go = (kind, api) =>
      kind === 'ingest' ? api.start({ root: '/r', label: 'r' }) : api.startRegenerate(true);
    act(() => {
      const api = seen.ingest;
      go(first, api);
      go(second, api);
    });
    expect(bridge.calls).toHaveLength(1);
    expect(lastToast(seen)).toEqual([message, 'info']);
    expect(seen.tasks).toHaveLength(1);
  });
});

test('cancel renames the tray task, asks the application, and the run ends as cancelled', async () => {
  const seen = mount();
  const done = vi.fn();
  window.addEventListener(INGEST_DONE_EVENT, done);
  act(() => {
    seen.ingest.cancel(); // nothing runs: nothing happens
  });
  expect(bridge.calls).toHaveLength(0);
  act(() => {
    seen.ingest.start({ root: '/m/Games', label: 'Games' });
  });
  act(() => seen.ingest.cancel());
  expect(seen.tasks[0].name).toBe('Catalog · Games · cancelling…');
  expect(call('catalog_ingest_cancel').args).toEqual({});
  // A refused cancel is ignored.
  await act(async () => call('catalog_ingest_cancel').reject('nope'));
  await act(async () =>
    call('catalog_ingest').resolve({ ...INGEST_RESULT, cancelled: true, new_assets: 4, existing_assets: 1 }),
  );
  expect(seen.tasks[0].status).toBe('success');
  expect(lastToast(seen)).toEqual(['Catalog ingest cancelled · Games — kept 4 new, 1 already known', 'info']);
  expect(done).toHaveBeenCalledTimes(1);
  window.removeEventListener(INGEST_DONE_EVENT, done);
});

test('a refused run fails the tray task with the text unchanged and sends no done event', async () => {
  const seen = mount();
  const done = vi.fn();
  window.addEventListener(INGEST_DONE_EVENT, done);
  act(() => {
    seen.ingest.start({ root: '/nope', label: 'nope' });
  });
  await act(async () => call('catalog_ingest').reject('not a folder: /nope'));
  expect(seen.tasks[0]).toMatchObject({ status: 'error', error: 'not a folder: /nope' });
  expect(lastToast(seen)).toEqual(['Catalog ingest failed · nope: not a folder: /nope', 'error']);
  expect(seen.ingest.isRunning).toBe(false);

  act(() => {
    seen.ingest.startRegenerate();
  });
  expect(call('catalog_regenerate_previews').args).toEqual({ force: false });
  expect(seen.tasks[1].name).toBe('Catalog · regenerating previews');
  act(() => seen.ingest.cancel());
  expect(seen.tasks[1].name).toBe('Catalog · regenerate · cancelling…');
  await act(async () => call('catalog_regenerate_previews').reject('A catalog task is already running — watch the tasks tray.'));
  expect(lastToast(seen)).toEqual(['Regenerate failed: A catalog task is already running — watch the tasks tray.', 'error']);
  expect(done).not.toHaveBeenCalled();
  window.removeEventListener(INGEST_DONE_EVENT, done);
});
