import { progressPercent, useTasks } from './TasksProvider.jsx';

const ROW_STYLE = {
  running: 'border-accent/40 bg-[#0f2140] text-[#e0f2fe]',
  success: 'border-success/40 bg-[#0f2140] text-[#d1fae5]',
  error: 'border-danger/40 bg-[#1a0f0f] text-[#fee2e2]',
};

function StatusIcon({ status }) {
  const common = {
    width: 14,
    height: 14,
    viewBox: '0 0 24 24',
    fill: 'none',
    'aria-hidden': 'true',
  };
  if (status === 'success') {
    return (
      <svg {...common} className="shrink-0 text-success" stroke="currentColor" strokeWidth="2.5">
        <path d="M5 13l4 4L19 7" strokeLinecap="round" strokeLinejoin="round" />
      </svg>
    );
  }
  if (status === 'error') {
    return (
      <svg {...common} className="shrink-0 text-danger" stroke="currentColor" strokeWidth="2">
        <circle cx="12" cy="12" r="10" />
        <path d="M12 8v4" strokeLinecap="round" />
        <circle cx="12" cy="16" r="0.5" fill="currentColor" />
      </svg>
    );
  }
  return (
    <svg {...common} className="shrink-0 animate-spin text-accent" data-spinner="">
      <circle cx="12" cy="12" r="10" stroke="currentColor" strokeWidth="4" strokeOpacity="0.25" />
      <path d="M22 12a10 10 0 0 1-10 10" stroke="currentColor" strokeWidth="4" strokeLinecap="round" />
    </svg>
  );
}

function TaskRow({ task, onDismiss }) {
  const running = task.status === 'running';
  const showBar = running && typeof task.progress === 'number';
  return (
    <div
      className={`pointer-events-auto flex items-center gap-2 rounded-lg border px-3 py-2 text-xs shadow-md ${ROW_STYLE[task.status] ?? ROW_STYLE.running}`}
      data-task-status={task.status}
    >
      <StatusIcon status={task.status} />
      <div className="min-w-0 flex-1">
        <div className="truncate font-medium">{task.name}</div>
        {showBar && (
          <div className="mt-1 h-1 w-full overflow-hidden rounded-full bg-surface-2" data-progress="">
            <div
              className="h-full rounded-full bg-accent transition-[width] duration-150"
              style={{ width: `${progressPercent(task.progress)}%` }}
            />
          </div>
        )}
        {task.status === 'error' && task.error && (
          <div className="mt-0.5 break-words text-[11px] text-[#fecaca]">{task.error}</div>
        )}
      </div>
      {running && task.onCancel && (
        <button
          type="button"
          className="shrink-0 text-[11px] text-slate-300 underline underline-offset-2 hover:text-white"
          title="Stop this task — everything done so far is kept"
          onClick={task.onCancel}
        >
          Cancel
        </button>
      )}
      <button
        type="button"
        className="flex h-5 w-5 shrink-0 items-center justify-center text-slate-400 hover:text-slate-100"
        title="Dismiss"
        aria-label="Dismiss"
        onClick={onDismiss}
      >
        <svg width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
          <path d="M6 6l12 12M6 18L18 6" strokeLinecap="round" />
        </svg>
      </button>
    </div>
  );
}

// Background work in the bottom right corner, above every dialog and below the toasts.
export default function TasksTray() {
  const { tasks, dismissTask } = useTasks();
  if (tasks.length === 0) return null;
  return (
    <div
      className="pointer-events-none fixed bottom-3 right-3 z-[1100] flex w-full max-w-sm flex-col gap-1.5"
      aria-live="polite"
    >
      {tasks.map((task) => (
        <TaskRow key={task.id} task={task} onDismiss={() => dismissTask(task.id)} />
      ))}
    </div>
  );
}
