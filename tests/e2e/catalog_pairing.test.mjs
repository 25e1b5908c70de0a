// Pairing a phone from the Catalog page in the real app: the sync server switched on, the
// QR code (rendered with rsvg-convert, read with zbarimg) carries the pairing payload, whose
// token opens the server until a new pairing code replaces it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { launchApp, startDisplay, tempDir, waitFor } from './harness.mjs';
import { button, recordPage, seen, startSecretService, waitForToast } from './catalog_support.mjs';

const run = promisify(execFile);

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

// Decodes the QR code of an SVG document: rendered with rsvg-convert, read with zbarimg.
async function decodeQr(svg) {
  const dir = tempDir('tessary-e2e-qr-');
  fs.writeFileSync(path.join(dir, 'qr.svg'), svg);
  await run('rsvg-convert', ['-w', '600', '-b', 'white', '-o', path.join(dir, 'qr.png'), path.join(dir, 'qr.svg')]);
  const { stdout } = await run('zbarimg', ['--raw', '-q', path.join(dir, 'qr.png')]);
  return stdout.replace(/\n$/, '');
}

// Whether something accepts connections on 127.0.0.1:port.
const portAnswers = (port) =>
  new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });

const ping = async (port, token) =>
  (await fetch(`http://127.0.0.1:${port}/ping`, { headers: { 'x-catalog-token': token } })).status;

test('pairing a phone: on, the QR code, the token and a new one', { timeout: 120000 }, async (t) => {
  // The pairing token lives in the secret store, which needs a Secret Service.
  const home = tempDir();
  const secrets = await startSecretService(home);
  let app;
  t.after(async () => {
    // Frees the fixed port; an app that is already gone has nothing to stop.
    await app?.invoke('catalog_sync_stop', {}).catch(() => {});
    await app?.stop();
    await secrets.stop();
  });
  app = await launchApp({ display, home, env: secrets.env });
  await recordPage(app);

  await app.session.click(button('Pair Phone…'));
  await app.waitForText('[data-dialog-title]', (s) => s === 'Pair a Phone');
  const address = await app.waitForText('[data-sync-address]', (s) => s !== '…');
  assert.match(address, /^\d+\.\d+\.\d+\.\d+:48152 · .+$/);
  assert.equal(await app.session.text('[data-sync-state]'), 'Sync server · off');
  assert.equal(await app.session.text('[data-qr]'), null);

  // The server's port is fixed: wait until nothing else on this machine holds it.
  await waitFor(async () => !(await portAnswers(48152)), { timeout: 90000, what: 'port 48152 to be free' });
  await app.session.click(button('Turn On'));
  await app
    .waitForText('[data-sync-state]', (s) => s === 'Sync server · on')
    .catch(async (e) => {
      e.message += `\ntoasts: ${JSON.stringify((await seen(app)).toasts)}`;
      throw e;
    });
  await app.waitForText('[data-dialog="pair"] button.mv-btn', (s) => s === 'Turn Off');
  const svg = await waitFor(
    () => app.session.execute('const q = document.querySelector("[data-qr]"); return q ? q.innerHTML : undefined;'),
    { what: 'the QR code' },
  );
  await app.screenshot('catalog-pair-dialog');
  const payload = await decodeQr(svg);
  const code = JSON.parse(payload);
  assert.deepEqual(Object.keys(code), ['host', 'name', 'port', 'token', 'v']);
  assert.equal(code.port, 48152);
  assert.equal(await ping(code.port, code.token), 200);
  assert.equal(await ping(code.port, `${code.token}x`), 401);

  await app.session.click(button('Copy pairing info'));
  await waitForToast(app, /^(Pairing payload copied|Copy failed)$/);

  await app.session.click(button('Regenerate pairing code'));
  await waitForToast(app, 'New pairing token — previously paired phones must re-scan.');
  const fresh = await waitFor(
    async () => {
      const s = await app.session.execute('return document.querySelector("[data-qr]").innerHTML;');
      return s !== svg ? s : undefined;
    },
    { what: 'the new QR code' },
  );
  const next = JSON.parse(await decodeQr(fresh));
  assert.notEqual(next.token, code.token);
  assert.equal(await ping(code.port, code.token), 401);
  assert.equal(await ping(next.port, next.token), 200);

  await app.session.click(button('Turn Off'));
  await app.waitForText('[data-sync-state]', (s) => s === 'Sync server · off');
  assert.equal(await app.session.text('[data-qr]'), null);
});
