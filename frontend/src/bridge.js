// The page's side of the application bridge.
//
// The window shell runs a small script of its own in the top frame, out of reach of page
// scripts; the two talk through DOM events on `document`, each carrying JSON text:
//   page -> shell  "tessary:invoke"  {id, name, args}
//   shell -> page  "tessary:reply"   {id, ok} or {id, error}
//   shell -> page  "tessary:event"   {event, payload}
// Replies go to every listener, so each bridge tags its calls with a prefix of its own.

const prefix = `p${Math.random().toString(36).slice(2)}-`;
let counter = 0;
const pending = new Map();

document.addEventListener('tessary:reply', (e) => {
  let msg;
  try {
    msg = JSON.parse(e.detail);
  } catch {
    return;
  }
  const call = pending.get(msg?.id);
  if (!call) return;
  pending.delete(msg.id);
  if ('error' in msg) call.reject(msg.error);
  else call.resolve(msg.ok);
});

// Runs the application command `name` with an object of camelCase arguments; resolves
// with its JSON result (null for a command without one) or rejects with its error text
// unchanged. No retry and no time-out: callers decide what a failure means.
export function invokeCommand(name, args = {}) {
  return new Promise((resolve, reject) => {
    const id = prefix + ++counter;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(
      new CustomEvent('tessary:invoke', { detail: JSON.stringify({ id, name, args }) }),
    );
  });
}

// Calls `handler({payload})` for every application event named `event`. Resolves to the
// function that stops listening; like every subscription of the page it may resolve after
// its subscriber has gone, which must then call it at once (see useAppEvent).
export function listenEvent(event, handler) {
  const onEvent = (e) => {
    let msg;
    try {
      msg = JSON.parse(e.detail);
    } catch {
      return;
    }
    if (msg?.event === event) handler({ payload: msg.payload });
  };
  document.addEventListener('tessary:event', onEvent);
  return Promise.resolve(() => document.removeEventListener('tessary:event', onEvent));
}

// The window shell's own operations go over the same bridge under "plugin:" names; the
// shell decides each by its permission table and rejects a refused one with
// "Command <name> not allowed by ACL".
function shell(operation, args = {}) {
  return invokeCommand(`plugin:${operation}`, args);
}

// The native open dialog. Options: directory, multiple, defaultPath, title, filters
// ([{name, extensions}]). Resolves to the chosen path (a list with `multiple`), or null
// when the user cancels.
export function openDialog(options = {}) {
  return shell('dialog|open', options);
}

// The native save dialog with defaultPath (a suggested name or path) and title; resolves
// to the chosen path, or null when the user cancels.
export function saveDialog(options = {}) {
  return shell('dialog|save', options);
}

// The application's version text.
export function appVersion() {
  return shell('app|version');
}

// The URL under which the web view loads the local file `path` through the asset scheme.
export function toAssetUrl(path) {
  return `asset://localhost/${encodeURIComponent(path)}`;
}

// Window moves for a drag region: call from its mousedown handler. A press of the main
// button starts moving the window; a double press toggles maximise. Presses on links and
// buttons inside the region stay theirs: a drag would swallow their click.
export function dragRegionMouseDown(event) {
  if (event.button !== 0) return;
  if (event.target instanceof Element && event.target.closest('a, button, input, select, textarea')) {
    return;
  }
  if (event.detail === 2) shell('window|toggle_maximize').catch(() => {});
  else shell('window|start_dragging').catch(() => {});
}
