// Shared pieces of the catalog e2e tests: photo folders, drives mounted in a private mount
// namespace of the app, and a recorder of what the page showed and asked for.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import zlib from 'node:zlib';

import { waitFor } from './harness.mjs';

const run = promisify(execFile);

export const isRoot = () => typeof process.getuid === 'function' && process.getuid() === 0;

// Writes `count` distinct PNG photos named `<stem>NN.png` into `dir`: smooth gradients,
// small as files but full size to decode. Rows are filled straight into one buffer (a
// pixel callback would take seconds per large photo on a loaded machine).
export function writePhotos(dir, stem, count, { width = 64, height = 48 } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const stride = 1 + width * 3;
  const base = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const p = y * stride + 1 + x * 3;
      base[p] = x & 255;
      base[p + 1] = y & 255;
      base[p + 2] = (x + y) & 255;
    }
  }
  for (let n = 1; n <= count; n++) {
    const seed = [...`${dir}/${stem}${n}`].reduce((h, c) => (h * 31 + c.charCodeAt(0)) >>> 0, 7);
    // Each photo tints its gradient with a colour of its own.
    const rows = Buffer.from(base);
    const tint = [seed & 255, (seed >> 8) & 255, (n * 37) & 255];
    for (let y = 0; y < height; y += 1) {
      const at = y * stride + 1;
      for (let x = 0; x < width * 3; x += 3) rows[at + x] ^= tint[0];
      if (y % 2 === 0) for (let x = 1; x < width * 3; x += 3) rows[at + x] ^= tint[1];
    }
    rows[1] = tint[2];
    fs.writeFileSync(path.join(dir, `${stem}${String(n).padStart(2, '0')}.png`), png(width, height, rows));
  }
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  let c = 0xffffffff;
  for (const byte of body) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE((c ^ 0xffffffff) >>> 0);
  return Buffer.concat([head, body, tail]);
}

// An 8-bit RGB PNG from its filtered rows (a 0 filter byte before each row).
function png(width, height, rows) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows, { level: 1 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A command line that runs the app in a mount namespace of its own, where /mnt is a fresh
// tmpfs holding one tmpfs drive per entry of `drives` ({name: folder to copy onto it}),
// so the app sees them as removable drives and nothing leaks to the machine.
export function drivesWrap(drives) {
  const params = [];
  for (const [name, source] of Object.entries(drives)) {
    params.push(name, source);
  }
  // Names and folders are passed as arguments, never spliced into the script.
  const script = `
    set -e
    mount -t tmpfs tmpfs /mnt
    while [ "$1" != "--" ]; do
      mkdir "/mnt/$1"
      mount -t tmpfs -o size=256m tmpfs "/mnt/$1"
      cp -a "$2/." "/mnt/$1/"
      shift 2
    done
    shift
    exec "$@"`;
  return ['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c', script, 'drives', ...params, '--'];
}

// Runs `argv` in the app's mount namespace.
export async function inAppNamespace(app, argv) {
  await run('nsenter', ['--target', String(app.proc.pid), '--mount', '--', ...argv], { timeout: 20000 });
}

// Keeps, in the page, every toast and tray task name that showed and every command the
// page invoked, so a test can read them after they have gone.
const RECORDER = `
  if (window.__seen) return;
  const seen = (window.__seen = { toasts: [], tasks: [], calls: [] });
  document.addEventListener('tessary:invoke', (e) => {
    try { seen.calls.push(JSON.parse(e.detail).name); } catch {}
  });
  const look = () => {
    for (const t of document.querySelectorAll('[role="alert"]')) {
      const text = t.textContent.trim();
      if (!t.__recorded) { t.__recorded = true; seen.toasts.push([text, t.dataset.toastType]); }
    }
    for (const row of document.querySelectorAll('[data-task-status]')) {
      const name = row.querySelector('.truncate')?.textContent ?? '';
      const entry = name + ' [' + row.dataset.taskStatus + ']';
      if (seen.tasks[seen.tasks.length - 1] !== entry && !seen.tasks.includes(entry)) seen.tasks.push(entry);
    }
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  look();`;

export async function recordPage(app) {
  await app.session.execute(RECORDER);
}

export const seen = (app) => app.session.execute('return window.__seen;');

// Waits for a toast whose text satisfies `accept` (a string for equality or a RegExp);
// answers [text, type].
export async function waitForToast(app, accept, timeout = 60000) {
  const ok = (t) => (typeof accept === 'string' ? t === accept : accept.test(t));
  return waitFor(
    async () => (await seen(app)).toasts.find(([t]) => ok(t)),
    { timeout, what: `a toast ${accept}` },
  );
}

// Clears what the recorder holds so far.
export const forget = (app) =>
  app.session.execute('window.__seen.toasts = []; window.__seen.tasks = []; window.__seen.calls = [];');

export const button = (label) => `//button[normalize-space()="${label}"]`;

// Appends answers for the next file dialogs.
export function scriptDialogs(file, ...answers) {
  fs.appendFileSync(file, answers.map((a) => `${JSON.stringify(a)}\n`).join(''));
}

// A private D-Bus session with a real Secret Service (gnome-keyring-daemon, its login
// keyring unlocked), for an app that keeps secrets. Answers the environment the app needs
// and a stop function that ends both daemons.
export async function startSecretService(home) {
  const dir = fs.mkdtempSync(path.join(home, '.bus-'));
  const runtime = path.join(home, '.runtime');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const address = `unix:path=${path.join(dir, 'bus')}`;
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${address}`], {
    stdio: 'ignore',
  });
  await waitFor(() => fs.existsSync(path.join(dir, 'bus')), { what: 'the session bus', timeout: 10000 });
  const env = { DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: runtime };
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: { PATH: process.env.PATH, HOME: home, ...env },
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  // --unlock reads the new login keyring's password from standard input.
  keyring.stdin.end('e2e-password');
  await waitFor(
    async () => {
      const { stdout } = await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env: { ...process.env, ...env }, timeout: 5000 });
      return stdout.includes('boolean true');
    },
    { what: 'the Secret Service', timeout: 20000 },
  );
  const stopOne = (p) =>
    new Promise((resolve) => {
      if (p.exitCode !== null || p.signalCode !== null) return resolve();
      p.once('exit', resolve);
      p.kill('SIGTERM');
    });
  return {
    env,
    stop: async () => {
      await stopOne(keyring);
      await stopOne(bus);
    },
  };
}

// With the catalog dialog `name` (its data-dialog) open, `openHelp` brings up the Help
// overlay: it must be what lies at its own centre and at the dialog panel's centre, and
// Escape must close it and leave the dialog open.
export async function helpOverDialog(app, name, openHelp) {
  await openHelp();
  const hits = await waitFor(
    async () =>
      (await app.session.execute(
        `const help = document.querySelector('[role="dialog"][aria-label="Help"]');
         const panel = document.querySelector('[data-dialog="' + arguments[0] + '"] [role="dialog"]');
         if (!help || !panel) return null;
         const hit = (el) => {
           const r = el.getBoundingClientRect();
           const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
           return help.contains(top) ? 'help' : top && top.outerHTML.slice(0, 120);
         };
         return { help: hit(help), panel: hit(panel) };`,
        [name],
      )) ?? undefined,
    { what: `the help overlay over the ${name} dialog` },
  );
  assert.deepEqual(hits, { help: 'help', panel: 'help' });
  await app.key('Escape');
  await waitFor(
    async () => (await app.session.execute(`return document.querySelector('[role="dialog"][aria-label="Help"]') === null;`)) || undefined,
    { what: 'the help overlay to close' },
  );
  assert.ok(
    await app.session.execute(`return document.querySelector('[data-dialog="' + arguments[0] + '"]') !== null;`, [name]),
    `the ${name} dialog is still open`,
  );
}
