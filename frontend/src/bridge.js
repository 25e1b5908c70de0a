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
// with its JSON result or rejects with its error text.
export function invoke(name, args = {}) {
  return new Promise((resolve, reject) => {
    const id = prefix + ++counter;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(
      new CustomEvent('tessary:invoke', { detail: JSON.stringify({ id, name, args }) }),
    );
  });
}

// Calls `handler(payload)` for every application event named `event`; returns the
// function that stops listening.
export function listen(event, handler) {
  const onEvent = (e) => {
    let msg;
    try {
      msg = JSON.parse(e.detail);
    } catch {
      return;
    }
    if (msg?.event === event) handler(msg.payload);
  };
  document.addEventListener('tessary:event', onEvent);
  return () => document.removeEventListener('tessary:event', onEvent);
}
