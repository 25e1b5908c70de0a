// A bounded in-memory record of what went wrong in the page since it was loaded, for the
// diagnostic report. A reload empties it.

export const RUNTIME_LOG_CAPACITY = 800;

const entries = [];
let captureInstalled = false;

export function logRuntimeEvent(cat, msg) {
  entries.push({ t: Date.now(), cat, msg });
  if (entries.length > RUNTIME_LOG_CAPACITY) entries.splice(0, entries.length - RUNTIME_LOG_CAPACITY);
}

// A copy, oldest first: entries recorded later do not change it.
export function readRuntimeLog() {
  return entries.map((entry) => ({ ...entry }));
}

// Records every uncaught script error and unhandled rejection from now on. Called once by
// the boot, before the first render; later calls do nothing.
export function installErrorCapture(win = window) {
  if (captureInstalled) return;
  captureInstalled = true;
  win.addEventListener('error', (event) => {
    logRuntimeEvent('js-error', `${event.message} @ ${event.filename}:${event.lineno}:${event.colno}`);
  });
  win.addEventListener('unhandledrejection', (event) => {
    logRuntimeEvent('js-error', `unhandledrejection: ${String(event.reason)}`);
  });
}
