// End-to-end harness: the real tessary-desktop in a real X server, driven over WebDriver.
//
//   const display = await startDisplay();            // one Xvfb per test file
//   const app = await launchApp({ display });         // fresh HOME, app + WebKitWebDriver
//   await app.waitForText('nav a[aria-current="page"]', (t) => t === 'Drives & Folders');
//   await app.invoke('set_pairmark_active', { active: true });   // through the real bridge
//   await app.key('ctrl+q');                          // real X key events (xdotool)
//   const { code } = await app.exited;                // the app's own exit status
//   await app.stop(); await display.stop();
//
// The app is started by the harness with --automation and WEBKIT_INSPECTOR_SERVER set,
// so it listens for an automation session on a loopback port; WebKitWebDriver is started
// with --target pointing there. The harness therefore owns the app process: its exit
// status and its standard error are the test's to check.
//
// Environment of the app under test (test-only; the product reads none of these):
//   NO_AT_BRIDGE=1, GTK_A11Y=none   there is no accessibility bus in CI
//   XDG_RUNTIME_DIR                 a private folder (root in CI has none)
//   LIBGL_ALWAYS_SOFTWARE=1, WEBKIT_DISABLE_DMABUF_RENDERER=1   Xvfb has no GPU
//   WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is NOT needed: WebKit's sandbox starts as
//   root here. TESSARY_LOG is left to the caller.
// Paths come from CTest: TESSARY_DESKTOP, TESSARY_X11_CLOSE, XVFB, WEBKIT_WEBDRIVER,
// XDOTOOL.

import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import zlib from 'node:zlib';

const run = promisify(execFile);

export const bin = {
  app: process.env.TESSARY_DESKTOP,
  closeRequest: process.env.TESSARY_X11_CLOSE,
  xvfb: process.env.XVFB || 'Xvfb',
  webdriver: process.env.WEBKIT_WEBDRIVER || 'WebKitWebDriver',
  xdotool: process.env.XDOTOOL || 'xdotool',
  xwd: process.env.XWD || 'xwd',
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it returns a value other than undefined/false, or fails after
// `timeout` ms with `what` in the message.
export async function waitFor(probe, { timeout = 20000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v !== undefined && v !== false) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await sleep(interval);
  }
}

// PNG bytes of an RGB image: `pixel(x, y)` answers [r, g, b].
export function encodePng(width, height, pixel) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(body));
    return Buffer.concat([head, body, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const rows = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++) {
    const row = y * (1 + width * 3);
    for (let x = 0; x < width; x++) rows.set(pixel(x, y), row + 1 + x * 3);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// An xwd dump of a 24-bit TrueColor window (32 bits a pixel, ZPixmap) as PNG bytes.
function xwdToPng(xwd) {
  const field = (n) => xwd.readUInt32BE(n * 4);
  const [headerSize, width, height, byteOrder, bitsPerPixel, bytesPerLine, ncolors] = [
    field(0), field(4), field(5), field(7), field(11), field(12), field(19),
  ];
  if (bitsPerPixel !== 32) throw new Error(`xwd: ${bitsPerPixel} bits a pixel`);
  const masks = [field(14), field(15), field(16)];
  const shifts = masks.map((m) => 31 - Math.clz32(m & -m));
  const data = headerSize + ncolors * 12;
  return encodePng(width, height, (x, y) => {
    const at = data + y * bytesPerLine + x * 4;
    const v = byteOrder === 0 ? xwd.readUInt32LE(at) : xwd.readUInt32BE(at);
    return shifts.map((s) => (v >>> s) & 0xff);
  });
}

// Folders made by tempDir, removed when the test file's process ends (apps and drivers
// are stopped by then, or killed with the process group).
const madeDirs = new Set();
process.on('exit', () => {
  for (const dir of madeDirs) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    } catch {
      // a folder still in use by a dying child is left to the system's clean-up
    }
  }
});

export function tempDir(prefix = 'tessary-e2e-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.add(dir);
  return dir;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// An Xvfb server on a display number it picks itself (-displayfd), so test files can run
// in parallel.
export async function startDisplay() {
  const proc = spawn(bin.xvfb, ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const number = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    proc.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${stderr}`)));
  });
  return {
    name: `:${number}`,
    stop: async () => {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
    },
  };
}

function testEnv(display, home, extra) {
  const runtime = path.join(home, '.runtime');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    DISPLAY: display.name,
    XDG_RUNTIME_DIR: runtime,
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    LIBGL_ALWAYS_SOFTWARE: '1',
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
  };
  for (const k of ['TESSARY_LOG', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LANG']) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  return { ...env, ...extra };
}

// Starts the app without WebDriver: for start-up checks that read its output and status.
// `env` adds to (or, with undefined values, removes from) the test environment. `wrap`
// is a program and its arguments that run the app in turn and become it (exec), such as
// ['unshare', '--mount'] for a private mount namespace: the process id stays the app's.
export function startProcess({ display, home = tempDir(), args = [], env = {}, wrap = [] } = {}) {
  const fullEnv = testEnv(display, home, env);
  for (const [k, v] of Object.entries(fullEnv)) if (v === undefined) delete fullEnv[k];
  const [program, ...before] = [...wrap, bin.app];
  const proc = spawn(program, [...before, ...args], { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  proc.stdout.on('data', (d) => (out.stdout += d));
  proc.stderr.on('data', (d) => (out.stderr += d));
  const exited = new Promise((resolve) =>
    proc.on('exit', (code, signal) => resolve({ code, signal })),
  );
  return {
    proc,
    home,
    exited,
    get stdout() {
      return out.stdout;
    },
    get stderr() {
      return out.stderr;
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      await exited;
    },
  };
}

// A WebDriver session over plain HTTP.
class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  async request(method, route, body) {
    const res = await fetch(`${this.base}/session/${this.id}${route}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) {
      const v = json.value || {};
      throw new Error(`WebDriver ${method} ${route}: ${v.error}: ${v.message}`);
    }
    return json.value;
  }

  execute(script, args = []) {
    return this.request('POST', '/execute/sync', { script, args });
  }

  executeAsync(script, args = []) {
    return this.request('POST', '/execute/async', { script, args });
  }

  // The WebDriver id of the first element matching `css` (or an XPath expression when it
  // starts with "/" or "("); fails when there is none.
  async find(selector) {
    const xpath = selector.startsWith('/') || selector.startsWith('(');
    const found = await this.request('POST', '/element', {
      using: xpath ? 'xpath' : 'css selector',
      value: selector,
    });
    return Object.values(found)[0];
  }

  // A real click (the engine's own mouse events) in the middle of the element, once it
  // is there (the page may still be drawing it).
  async click(selector) {
    const id = await waitFor(() => this.find(selector), { timeout: 10000, what: selector });
    await this.request('POST', `/element/${id}/click`, {});
  }

  // A real click at a point of the page, in CSS pixels from its top left corner.
  async clickAt(x, y) {
    await this.request('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', duration: 0, origin: 'viewport', x, y },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerUp', button: 0 },
          ],
        },
      ],
    });
    await this.request('DELETE', '/actions');
  }

  // The text of the first element matching `css`, or null when there is none.
  async text(css) {
    return this.execute(
      'const e = document.querySelector(arguments[0]); return e ? e.textContent : null;',
      [css],
    );
  }

  async close() {
    try {
      await fetch(`${this.base}/session/${this.id}`, { method: 'DELETE' });
    } catch {
      // The app may already be gone.
    }
  }
}

// The script a test uses to call a command the way the page does, through the bridge's
// DOM events; it answers {ok: result} or {error: text}.
const INVOKE_SCRIPT = `
  const [name, args, done] = arguments;
  const id = 'wd-' + Math.random().toString(36).slice(2);
  const onReply = (e) => {
    const msg = JSON.parse(e.detail);
    if (msg.id !== id) return;
    document.removeEventListener('tessary:reply', onReply);
    done(msg);
  };
  document.addEventListener('tessary:reply', onReply);
  document.dispatchEvent(new CustomEvent('tessary:invoke', { detail: JSON.stringify({ id, name, args }) }));
`;

// Starts tessary-desktop with --automation in `display`, with HOME set to `home` (a new
// temporary folder by default), and opens a WebDriver session on its window.
export async function launchApp({ display, home = tempDir(), args = [], env = {}, wrap = [] } = {}) {
  const inspectorPort = await freePort();
  const app = startProcess({
    display,
    home,
    wrap,
    args: ['--automation', ...args],
    env: { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`, ...env },
  });
  const driverPort = await freePort();
  const driver = spawn(bin.webdriver, [`--port=${driverPort}`, `--target=127.0.0.1:${inspectorPort}`], {
    env: testEnv(display, home, {}),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let driverErr = '';
  driver.stderr.on('data', (d) => (driverErr += d));
  const base = `http://127.0.0.1:${driverPort}`;

  const handle = {
    ...app,
    home,
    display,
    session: null,
    get stderr() {
      return app.stderr;
    },
    async stop() {
      if (handle.session) await handle.session.close();
      driver.kill('SIGTERM');
      await app.stop();
    },
  };
  try {
    await waitFor(
      async () => {
        if (app.proc.exitCode !== null) throw new Error(`app exited early: ${app.stderr}`);
        const res = await fetch(`${base}/session`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ capabilities: { alwaysMatch: {} } }),
        });
        const json = await res.json();
        if (!res.ok) throw new Error(json.value?.message || res.statusText);
        return json.value.sessionId;
      },
      { timeout: 30000, interval: 250, what: 'a WebDriver session' },
    ).then((id) => (handle.session = new Session(base, id)));
    // The page is up once its script has rendered.
    await waitFor(() => handle.session.text('main'), { timeout: 30000, what: 'the page' });
  } catch (e) {
    await handle.stop();
    e.message += `\napp stderr:\n${app.stderr}\ndriver stderr:\n${driverErr}`;
    throw e;
  }

  Object.assign(handle, {
    // Polls the text of `css` until `accept(text)` holds; returns the text.
    waitForText: (css, accept = () => true, opts = {}) =>
      waitFor(
        async () => {
          const t = await handle.session.text(css);
          return t !== undefined && t !== null && accept(t) ? t : undefined;
        },
        { what: `text of ${css}`, ...opts },
      ),
    // The texts of every element matching `css`, in document order.
    texts: (css) =>
      handle.session.execute(
        'return Array.from(document.querySelectorAll(arguments[0]), (e) => e.textContent);',
        [css],
      ),
    // Calls a command through the page's bridge; resolves {ok: result} or {error: text}.
    invoke: async (name, args = {}) => {
      const { id, ...answer } = await handle.session.executeAsync(INVOKE_SCRIPT, [name, args]);
      return answer;
    },
    // Sends a command without waiting for its answer (force_quit never answers). The
    // page raises the call after this script has returned, so the app may end at once.
    send: (name, args = {}) =>
      handle.session.execute(
        `const detail = JSON.stringify({ id: 'wd-send', name: arguments[0], args: arguments[1] });
         setTimeout(() => document.dispatchEvent(new CustomEvent('tessary:invoke', { detail })), 100);`,
        [name, args],
      ),
    // The X window id of the app's top-level window.
    windowId: async () => {
      const { stdout } = await run(bin.xdotool, ['search', '--sync', '--all', '--onlyvisible', '--pid', String(app.proc.pid), '--name', '^Tessary$'], {
        env: { ...process.env, DISPLAY: display.name },
        timeout: 10000,
      });
      return stdout.trim().split('\n')[0];
    },
    // Focuses the window and types the key combination (xdotool syntax: "ctrl+q").
    key: async (combo) => {
      const id = await handle.windowId();
      const env = { ...process.env, DISPLAY: display.name };
      await run(bin.xdotool, ['windowfocus', '--sync', id], { env, timeout: 10000 });
      await run(bin.xdotool, ['key', '--clearmodifiers', combo], { env, timeout: 10000 });
    },
    // Asks the window to close, as a window manager's close button does.
    requestClose: async () => {
      const id = await handle.windowId();
      await run(bin.closeRequest, [id], { env: { ...process.env, DISPLAY: display.name }, timeout: 10000 });
    },
    // Saves what the window shows as `<name>.png` in the folder named by
    // TESSARY_SCREENSHOTS (the build folder's screenshots/), for a person to look at;
    // answers the file's path, or null when no folder is set.
    // The window is read with xwd (WebKitWebDriver's own screenshot never answers under
    // Xvfb's software rendering).
    screenshot: async (name) => {
      const dir = process.env.TESSARY_SCREENSHOTS;
      if (!dir) return null;
      const id = await handle.windowId();
      // Let the last change reach the screen.
      await sleep(400);
      const { stdout } = await run(bin.xwd, ['-silent', '-id', id], {
        env: { ...process.env, DISPLAY: display.name },
        encoding: 'buffer',
        maxBuffer: 64 * 1024 * 1024,
        timeout: 10000,
      });
      fs.mkdirSync(dir, { recursive: true });
      const file = path.join(dir, `${name}.png`);
      fs.writeFileSync(file, xwdToPng(stdout));
      return file;
    },
    // The page's current path.
    path: () => handle.session.execute('return location.pathname;'),
    // Whether the process is still running.
    running: () => app.proc.exitCode === null && app.proc.signalCode === null,
  });
  return handle;
}

// Chooses the n-th item (from 1, separators skipped) of the native Help menu of `app`, by
// keyboard: 1 "Tessary Help", 2 "Keyboard Shortcuts", 3 "Diagnostic Report…".
export async function helpMenu(app, n) {
  // Each key waits a moment: the menus open asynchronously.
  for (const key of ['F10', 'Left', ...Array(n).fill('Down'), 'Return']) {
    await app.key(key);
    await sleep(100);
  }
}

// Resolves the exit of `app` or fails after `ms`.
export async function exitWithin(app, ms = 10000) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`app still running after ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([app.exited, timeout]);
  } finally {
    clearTimeout(timer);
  }
}
