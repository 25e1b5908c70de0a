import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';

// Long background work with its progress. A running task stays until it ends or the user
// dismisses it; a finished one leaves after 4 s, a failed one after 8 s.
export const TASK_SUCCESS_LINGER_MS = 4000;
export const TASK_ERROR_LINGER_MS = 8000;

const TasksContext = createContext(null);

function taskId() {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') {
    return crypto.randomUUID();
  }
  return `${Date.now()}-${Math.random().toString(36).slice(2, 9).padEnd(7, '0')}`;
}

// The width of the progress bar in per cent: the fraction clamped to 0..1.
export function progressPercent(progress) {
  return Math.round(Math.min(1, Math.max(0, progress)) * 100);
}

export function TasksProvider({ children }) {
  const [tasks, setTasks] = useState([]);
  // The list as of the last change, so that every operation sees the effect of the one
  // before it, also within one event handler.
  const list = useRef([]);
  const timers = useRef(new Map());

  const commit = useCallback((next) => {
    list.current = next;
    setTasks(next);
  }, []);

  const forgetTimer = useCallback((id) => {
    clearTimeout(timers.current.get(id));
    timers.current.delete(id);
  }, []);

  const dismissTask = useCallback(
    (id) => {
      forgetTimer(id);
      if (list.current.some((t) => t.id === id)) commit(list.current.filter((t) => t.id !== id));
    },
    [commit, forgetTimer],
  );

  const updateTask = useCallback(
    (id, update) => {
      if (!list.current.some((t) => t.id === id)) return;
      commit(list.current.map((t) => (t.id === id ? { ...t, ...update } : t)));
    },
    [commit],
  );

  const endTask = useCallback(
    (id, update, linger) => {
      if (!list.current.some((t) => t.id === id)) return;
      commit(list.current.map((t) => (t.id === id ? { ...t, ...update } : t)));
      forgetTimer(id);
      timers.current.set(
        id,
        setTimeout(() => dismissTask(id), linger),
      );
    },
    [commit, dismissTask, forgetTimer],
  );

  const startTask = useCallback(
    (name, options = {}) => {
      const id = taskId();
      commit([...list.current, { id, name, status: 'running', onCancel: options.onCancel }]);
      return id;
    },
    [commit],
  );

  const finishTask = useCallback(
    (id) => endTask(id, { status: 'success' }, TASK_SUCCESS_LINGER_MS),
    [endTask],
  );
  const failTask = useCallback(
    (id, error) => endTask(id, { status: 'error', error }, TASK_ERROR_LINGER_MS),
    [endTask],
  );

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach((timer) => clearTimeout(timer));
  }, []);

  const value = useMemo(
    () => ({ tasks, startTask, updateTask, finishTask, failTask, dismissTask }),
    [tasks, startTask, updateTask, finishTask, failTask, dismissTask],
  );
  return <TasksContext.Provider value={value}>{children}</TasksContext.Provider>;
}

export function useTasks() {
  const context = useContext(TasksContext);
  if (!context) throw new Error('useTasks must be used inside a <TasksProvider>');
  return context;
}
