// The asset scheme, the content-security policy header, the shell's own operations and
// their permission table, in the real window: one launch, many requests from the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, test } from 'node:test';

import { launchApp, startDisplay, tempDir } from './harness.mjs';

const POLICY =
  "default-src 'self'; " +
  "img-src 'self' asset: http://asset.localhost https://asset.localhost tessary: data: blob:; " +
  "style-src 'self' 'unsafe-inline'; " +
  "script-src 'self'; " +
  'connect-src \'self\' ipc: http://ipc.localhost https://ipc.localhost asset: http://asset.localhost https://asset.localhost';

// A real PNG of `width` x `height` grey pixels.
function png(width, height) {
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
  ihdr.set([8, 0, 0, 0, 0], 8); // 8-bit greyscale
  const rows = Buffer.concat(
    Array.from({ length: height }, (_, y) => Buffer.from([0, ...Array(width).fill(40 * y)])),
  );
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const assetUrl = (p) => `asset://localhost/${encodeURIComponent(p)}`;

// Fetches `url` from the page; answers status, content type and body bytes, or the
// fetch's own failure.
const FETCH = `
  const [url, headers, done] = arguments;
  fetch(url, { headers })
    .then(async (r) => done({
      status: r.status,
      type: r.headers.get('content-type'),
      policy: r.headers.get('content-security-policy'),
      body: Array.from(new Uint8Array(await r.arrayBuffer())),
    }))
    .catch((e) => done({ failed: String(e) }));`;

// Loads `url` as an image in the page; answers its natural size or "error".
const LOAD_IMAGE = `
  const [url, done] = arguments;
  const img = new Image();
  img.onload = () => done({ width: img.naturalWidth, height: img.naturalHeight });
  img.onerror = () => done('error');
  img.src = url;`;

let display;
let app;
const files = {};
before(async () => {
  display = await startDisplay();
  const home = tempDir();
  const outside = tempDir();
  const photo = png(3, 2);
  fs.mkdirSync(path.join(home, 'Pictures', 'Shoot 1'), { recursive: true });
  files.photo = path.join(home, 'Pictures', 'Shoot 1', 'photo #1.png');
  fs.writeFileSync(files.photo, photo);
  files.bytes = Array.from(photo);
  files.outside = path.join(outside, 'elsewhere.png');
  fs.writeFileSync(files.outside, photo);
  files.hidden = path.join(home, '.secret.png');
  fs.writeFileSync(files.hidden, photo);
  files.folder = path.join(home, 'Pictures');
  files.missing = path.join(home, 'Pictures', 'missing.png');

  const script = path.join(tempDir(), 'dialogs.jsonl');
  fs.writeFileSync(script, `${JSON.stringify(files.folder)}\nnull\n`);
  app = await launchApp({ display, home, env: { TESSARY_DIALOG_SCRIPT: script } });
});
after(async () => {
  await app?.stop();
  await display?.stop();
});

test('the asset scheme serves files of the scope to the page', { timeout: 60000 }, async () => {
  const s = app.session;
  assert.deepEqual(await s.executeAsync(LOAD_IMAGE, [assetUrl(files.photo)]), { width: 3, height: 2 });
  assert.equal(await s.executeAsync(LOAD_IMAGE, [assetUrl(files.outside)]), 'error');

  const whole = await s.executeAsync(FETCH, [assetUrl(files.photo), {}]);
  assert.equal(whole.status, 200);
  assert.equal(whole.type, 'image/png');
  assert.deepEqual(whole.body, files.bytes);

  const part = await s.executeAsync(FETCH, [assetUrl(files.photo), { Range: 'bytes=8-23' }]);
  assert.equal(part.status, 206);
  assert.deepEqual(part.body, files.bytes.slice(8, 24));

  const answers = {};
  for (const [name, p] of Object.entries({
    outside: files.outside,
    hidden: files.hidden,
    climbing: `${files.folder}/../../${path.basename(path.dirname(files.outside))}/elsewhere.png`,
    missing: files.missing,
    folder: files.folder,
  })) {
    const r = await s.executeAsync(FETCH, [assetUrl(p), {}]);
    answers[name] = [r.status, Buffer.from(r.body ?? []).toString()];
  }
  assert.deepEqual(answers, {
    outside: [403, ''],
    hidden: [403, ''],
    climbing: [403, ''],
    missing: [404, ''],
    folder: [500, 'Is a directory'],
  });
});

test('the page is served with the exact content-security policy', { timeout: 60000 }, async () => {
  const page = await app.session.executeAsync(FETCH, ['/', {}]);
  assert.equal(page.status, 200);
  assert.equal(page.policy, POLICY);
  assert.equal(page.type, 'text/html');
});

test('shell operations answer the page; refused ones reject with the table text', { timeout: 60000 }, async () => {
  assert.deepEqual(await app.invoke('plugin:app|version'), { ok: '0.1.1' });
  // Scripted folder dialog: the first answer is a folder, the second a cancel.
  assert.deepEqual(await app.invoke('plugin:dialog|open', { directory: true, title: 'Choose' }), {
    ok: files.folder,
  });
  assert.deepEqual(await app.invoke('plugin:dialog|save', { defaultPath: 'report.csv' }), { ok: null });
  assert.deepEqual(await app.invoke('plugin:window|set_title', { title: 'Hacked' }), {
    error: 'Command plugin:window|set_title not allowed by ACL',
  });
  assert.deepEqual(await app.invoke('plugin:fs|write_file', { path: '/tmp/x' }), {
    error: 'Command plugin:fs|write_file not allowed by ACL',
  });
  // The page and the application carry on.
  assert.deepEqual(await app.invoke('set_pairmark_active', { active: false }), { ok: null });
  assert.ok(await app.windowId(), 'the window keeps its title "Tessary"');
});
