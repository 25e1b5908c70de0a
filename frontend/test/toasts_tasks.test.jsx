// Toast list and tasks tray: caps, removal timers and the progress bar, with fake timers.
import { act, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { progressPercent, TasksProvider, useTasks } from '../src/tasks/TasksProvider.jsx';
import TasksTray from '../src/tasks/TasksTray.jsx';
import { ToastProvider, useToast } from '../src/toast/ToastProvider.jsx';
import ToastStack from '../src/toast/ToastStack.jsx';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function withToasts() {
  let api;
  function Probe() {
    api = useToast();
    return null;
  }
  render(
    <ToastProvider>
      <Probe />
      <ToastStack />
    </ToastProvider>,
  );
  return () => api;
}

function withTasks() {
  let api;
  function Probe() {
    api = useTasks();
    return null;
  }
  render(
    <TasksProvider>
      <Probe />
      <TasksTray />
    </TasksProvider>,
  );
  return () => api;
}

const shownMessages = () =>
  Array.from(document.querySelectorAll('[role="alert"]'), (e) => e.textContent);

describe('toasts', () => {
  test('six toasts in a row keep the newest five; each leaves 4 s after it came', () => {
    const api = withToasts();
    for (let n = 1; n <= 6; n++) {
      act(() => api().showToast(`toast ${n}`, 'success'));
      act(() => vi.advanceTimersByTime(500));
    }
    expect(shownMessages()).toEqual(['toast 2', 'toast 3', 'toast 4', 'toast 5', 'toast 6']);
    // Toast 2 came at 500 ms and is due at 4500 ms; we are at 3000 ms.
    act(() => vi.advanceTimersByTime(1499));
    expect(shownMessages()).toHaveLength(5);
    act(() => vi.advanceTimersByTime(1));
    expect(shownMessages()).toEqual(['toast 3', 'toast 4', 'toast 5', 'toast 6']);
    act(() => vi.advanceTimersByTime(2000));
    expect(shownMessages()).toEqual([]);
    expect(document.querySelector('[aria-label="Notifications"]')).toBeNull();
  });

  test('the type defaults to info; a toast fades in after 10 ms; Dismiss removes it', () => {
    const api = withToasts();
    act(() => api().showToast('Saved'));
    const toast = screen.getByRole('alert');
    expect(toast.dataset.toastType).toBe('info');
    expect(toast.className).toContain('info');
    expect(toast.className).not.toContain('visible');
    act(() => vi.advanceTimersByTime(10));
    expect(toast.className).toContain('visible');
    act(() => screen.getByLabelText('Dismiss').click());
    expect(shownMessages()).toEqual([]);
  });

  test('ids are unique and have the time, a dash and five base-36 characters', () => {
    const api = withToasts();
    act(() => {
      for (let n = 0; n < 5; n++) api().showToast(`t${n}`, 'error');
    });
    const ids = api().toasts.map((t) => t.id);
    expect(new Set(ids).size).toBe(5);
    for (const id of ids) expect(id).toMatch(/^\d+-[0-9a-z]{5}$/);
  });

  test('the hooks refuse to run outside their providers', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useToast())).toThrow('useToast must be used within ToastProvider');
    expect(() => renderHook(() => useTasks())).toThrow('useTasks must be used inside a <TasksProvider>');
    console.error.mockRestore();
  });
});

describe('tasks', () => {
  const rows = () => Array.from(document.querySelectorAll('[data-task-status]'));

  test('success leaves after 4 s, failure after 8 s with its text, a running task stays', () => {
    const api = withTasks();
    let ok;
    let bad;
    let busy;
    act(() => {
      ok = api().startTask('Cataloging A');
      bad = api().startTask('Cataloging B');
      busy = api().startTask('Cataloging C');
    });
    act(() => {
      api().finishTask(ok);
      api().failTask(bad, 'disk gone');
    });
    expect(rows().map((r) => r.dataset.taskStatus)).toEqual(['success', 'error', 'running']);
    expect(screen.getByText('disk gone')).toBeTruthy();
    act(() => vi.advanceTimersByTime(4000));
    expect(api().tasks.map((t) => t.id)).toEqual([bad, busy]);
    act(() => vi.advanceTimersByTime(4000));
    expect(api().tasks.map((t) => t.id)).toEqual([busy]);
    act(() => vi.advanceTimersByTime(60000));
    expect(api().tasks.map((t) => t.id)).toEqual([busy]);
  });

  test('finishing twice restarts the 4 s; failing after finishing waits 8 s', () => {
    const api = withTasks();
    let a;
    let b;
    act(() => {
      a = api().startTask('A');
      b = api().startTask('B');
      api().finishTask(a);
      api().finishTask(b);
    });
    act(() => vi.advanceTimersByTime(3000));
    act(() => {
      api().finishTask(a);
      api().failTask(b, 'late failure');
    });
    act(() => vi.advanceTimersByTime(3999));
    expect(api().tasks.map((t) => t.id)).toEqual([a, b]);
    act(() => vi.advanceTimersByTime(1));
    expect(api().tasks.map((t) => t.id)).toEqual([b]);
    act(() => vi.advanceTimersByTime(4000));
    expect(api().tasks).toEqual([]);
  });

  test('dismissing a running task hides it; a later finish or fail changes nothing', () => {
    const api = withTasks();
    const cancel = vi.fn();
    let id;
    act(() => {
      id = api().startTask('Regenerating previews', { onCancel: cancel });
    });
    act(() => screen.getByText('Cancel').click());
    expect(cancel).toHaveBeenCalledTimes(1);
    expect(screen.getByText('Cancel').title).toBe('Stop this task — everything done so far is kept');
    act(() => screen.getByLabelText('Dismiss').click());
    expect(rows()).toEqual([]);
    act(() => {
      api().finishTask(id);
      api().failTask(id, 'x');
      api().updateTask(id, { name: 'back?' });
    });
    expect(api().tasks).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });

  test('the progress bar is clamped to 0..100 % and absent without progress', () => {
    expect([1.4, 1, 0.555, 0.004, 0, -0.2].map(progressPercent)).toEqual([100, 100, 56, 0, 0, 0]);
    const api = withTasks();
    let id;
    act(() => {
      id = api().startTask('Cataloging');
    });
    expect(document.querySelector('[data-progress]')).toBeNull();
    const widths = [];
    for (const progress of [0.25, 1.4, -0.5]) {
      act(() => api().updateTask(id, { progress, name: `at ${progress}` }));
      widths.push(document.querySelector('[data-progress] > div').style.width);
    }
    expect(widths).toEqual(['25%', '100%', '0%']);
    expect(screen.getByText('at -0.5')).toBeTruthy();
    act(() => api().finishTask(id));
    expect(document.querySelector('[data-progress]')).toBeNull();
  });

  test('a failed task without an error text has no error line', () => {
    const api = withTasks();
    act(() => {
      const id = api().startTask('Quiet failure');
      api().failTask(id);
    });
    const row = rows()[0];
    expect(row.dataset.taskStatus).toBe('error');
    expect(row.querySelector('.text-\\[11px\\]')).toBeNull();
  });

  test('ids fall back to time and seven base-36 characters without randomUUID', () => {
    const api = withTasks();
    const original = crypto.randomUUID;
    let uuid;
    let fallback;
    act(() => {
      uuid = api().startTask('with');
    });
    Object.defineProperty(crypto, 'randomUUID', { value: undefined, configurable: true });
    try {
      act(() => {
        fallback = api().startTask('without');
      });
    } finally {
      Object.defineProperty(crypto, 'randomUUID', { value: original, configurable: true });
    }
    expect(uuid).toMatch(/^[0-9a-f-]{36}$/);
    expect(fallback).toMatch(/^\d+-[0-9a-z]{7}$/);
  });
});
