import { createContext, useCallback, useContext, useMemo, useRef, useState } from 'react';
import { invokeCommand } from '../bridge.js';
import { useTasks } from '../tasks/TasksProvider.jsx';
import { useToast } from '../toast/ToastProvider.jsx';
import { useAppEvent } from '../useAppEvent.js';
import { INGEST_BUSY, TASK_BUSY, ingestToast, regenerateToast } from './messages.js';

// The one catalog task the application runs at a time (cataloging a folder or rebuilding
// previews), as the page sees it: started here, mirrored in the tasks tray, reported in a
// toast, and announced to the Catalog page when it ends. Mounted once around every page,
// so a task keeps reporting while the user is elsewhere.
export const INGEST_DONE_EVENT = 'mvn:catalog-ingest-done';

const CatalogIngestContext = createContext(null);

export function CatalogIngestProvider({ children }) {
  const { startTask, updateTask, finishTask, failTask } = useTasks();
  const { showToast } = useToast();
  const [isRunning, setRunning] = useState(false);
  const [progress, setProgress] = useState(null);
  // The guard: set before the first wait, so two starts in one turn cannot both pass.
  const current = useRef(null);

  useAppEvent('catalog-ingest-progress', ({ payload }) => {
    const task = current.current;
    if (!task || !payload) return;
    setProgress(payload);
    if (payload.total > 0) updateTask(task.taskId, { progress: payload.done / payload.total });
  });

  const cancel = useCallback(() => {
    const task = current.current;
    if (!task) return;
    updateTask(task.taskId, { name: `Catalog · ${task.label} · cancelling…` });
    invokeCommand('catalog_ingest_cancel', {}).catch(() => {});
  }, [updateTask]);

  // Runs `command` as the current task; `report` turns its result into the end toast.
  const run = useCallback(
    async (name, label, command, args, report, failure) => {
      const taskId = startTask(name, { onCancel: cancel });
      current.current = { taskId, label };
      setRunning(true);
      setProgress(null);
      try {
        const result = await invokeCommand(command, args);
        finishTask(taskId);
        const { message, type } = report(result ?? {});
        showToast(message, type);
        window.dispatchEvent(new CustomEvent(INGEST_DONE_EVENT));
      } catch (error) {
        const text = String(error);
        failTask(taskId, text);
        showToast(failure(text), 'error');
      } finally {
        current.current = null;
        setRunning(false);
        setProgress(null);
      }
    },
    [cancel, failTask, finishTask, showToast, startTask],
  );

  const start = useCallback(
    ({ root, label }) => {
      if (current.current) {
        showToast(INGEST_BUSY, 'info');
        return Promise.resolve();
      }
      return run(
        `Catalog · ${label}`,
        label,
        'catalog_ingest',
        { root },
        (r) => ingestToast(r, label),
        (text) => `Catalog ingest failed · ${label}: ${text}`,
      );
    },
    [run, showToast],
  );

  const startRegenerate = useCallback(
    (force = false) => {
      if (current.current) {
        showToast(TASK_BUSY, 'info');
        return Promise.resolve();
      }
      return run(
        'Catalog · regenerating previews',
        'regenerate',
        'catalog_regenerate_previews',
        { force },
        regenerateToast,
        (text) => `Regenerate failed: ${text}`,
      );
    },
    [run, showToast],
  );

  const value = useMemo(
    () => ({ start, startRegenerate, cancel, isRunning, progress }),
    [start, startRegenerate, cancel, isRunning, progress],
  );
  return <CatalogIngestContext.Provider value={value}>{children}</CatalogIngestContext.Provider>;
}

export function useCatalogIngest() {
  const context = useContext(CatalogIngestContext);
  if (!context) throw new Error('useCatalogIngest must be used inside <CatalogIngestProvider>');
  return context;
}
