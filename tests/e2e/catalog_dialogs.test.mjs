// The Catalog page's preview dialogs in the real app against the real backend: size and
// quality chips stored as settings, the disk-space estimate and its rescaling without a
// new request, the catalog dialog's estimate, and regenerating previews with and without
// skipping. Help opened over a dialog lies above it.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { helpMenu, launchApp, startDisplay, tempDir, waitFor } from './harness.mjs';
import {
  button,
  forget,
  helpOverDialog,
  recordPage,
  scriptDialogs,
  seen,
  waitForToast,
  writePhotos,
} from './catalog_support.mjs';

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

const pressed = (app) =>
  app.session.execute(
    `return Array.from(document.querySelectorAll('[data-chip][aria-pressed="true"]'), (c) => c.dataset.chip);`,
  );
const calls = async (app, name) => (await seen(app)).calls.filter((n) => n === name).length;
const closeDialog = async (app) => {
  await app.session.click('[data-dialog] button[aria-label="Close"]');
  await waitFor(async () => (await app.session.text('[data-dialog]')) === null, { what: 'the dialog to close' });
};

// Parses "1.2 MB"-style sizes back to bytes, near enough to compare.
const approxBytes = (text) => {
  const [n, unit] = text.split(' ');
  return Number(n) * { KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3 }[unit];
};

test('preview chips, the estimate and regenerating previews', { timeout: 200000 }, async (t) => {
  const photos = path.join(tempDir('tessary-e2e-photos-'), 'Meet');
  writePhotos(photos, 'p', 6, { width: 900, height: 600 });
  const home = tempDir();
  const dialogs = path.join(tempDir(), 'dialogs.jsonl');
  scriptDialogs(dialogs);
  const app = await launchApp({ display, home, env: { TESSARY_DIALOG_SCRIPT: dialogs } });
  t.after(() => app.stop());
  await recordPage(app);

  // Nothing stored: 2048px and q80; a click stores both keys.
  await app.session.click(button('Preview Quality…'));
  await app.waitForText('[data-dialog-title]', (s) => s === 'Preview Size & Quality');
  // Help from its accelerator comes up over the dialog, and Escape closes Help first.
  await helpOverDialog(app, 'preview', () => app.key('ctrl+slash'));
  assert.deepEqual(await pressed(app), ['2048px', 'q80']);
  await app.waitForText('[data-matching]', (s) => s === '0 of 0 existing previews already match 2048px q80.');
  await app.session.click('[data-chip="1600px"]');
  await waitFor(async () => (await app.invoke('settings_get', { key: 'catalog_preview_quality' })).ok === '80', {
    what: 'the stored quality',
  });
  assert.deepEqual(await app.invoke('settings_get', { key: 'catalog_preview_dim' }), { ok: '1600' });
  assert.deepEqual(await pressed(app), ['1600px', 'q80']);

  // An estimate, then chips that rescale it without asking again.
  await forget(app);
  scriptDialogs(dialogs, photos);
  await app.session.click(button('Choose Folder…'));
  const line = await app.waitForText('[data-estimate-line]', (s) => s.includes('sampled'), { timeout: 60000 });
  assert.match(line, /^≈ \d+(\.\d)? [KMG]B for 6 photos at 1600px q80 · sampled 6$/);
  const small = await app.session.text('[data-estimate]');
  await app.session.click('[data-chip="3072px"]');
  await app.session.click('[data-chip="q85"]');
  await app.waitForText('[data-estimate-line]', (s) => s.includes('at 3072px q85'));
  const large = await app.session.text('[data-estimate]');
  assert.equal(await calls(app, 'catalog_estimate_previews'), 1);
  assert.ok(approxBytes(large) > approxBytes(small), `${small} -> ${large}`);
  await app.screenshot('catalog-preview-dialog');
  // Back to 1600px q80 for the catalog run below.
  await app.session.click('[data-chip="1600px"]');
  await app.session.click('[data-chip="q80"]');
  await app.waitForText('[data-estimate-line]', (s) => s.includes('at 1600px q80'));
  assert.equal(await app.session.text('[data-estimate]'), small);
  await closeDialog(app);

  // The catalog dialog takes the stored chips, estimates the folder and starts the run.
  await app.session.execute('location.reload();');
  await app.waitForText('h1', (s) => s === 'Catalog');
  await recordPage(app);
  scriptDialogs(dialogs, `${photos}/`);
  await app.session.click(button('Catalog a Folder…'));
  await app.waitForText('[data-dialog-title]', (s) => s === 'Catalog “Meet”');
  await helpOverDialog(app, 'catalog', () => helpMenu(app, 2));
  await waitFor(async () => (await pressed(app)).join() === '1600px,q80', { what: 'the stored chips' });
  const card = await app.waitForText('[data-estimate-card]', (s) => s.startsWith('≈'), { timeout: 60000 });
  assert.equal(card, `≈ ${small} of previews for 6 photos at 1600px q80`);
  await app.screenshot('catalog-folder-dialog');
  await app.session.click(button('Start Cataloging'));
  await waitForToast(app, /^Cataloged .*: 6 new, 0 already known$/);

  // Regenerate: skipping what is current, then everything.
  await app.session.click(button('Preview Quality…'));
  await app.waitForText('[data-matching]', (s) => s === '6 of 6 existing previews already match 1600px q80.');
  assert.equal(await app.session.execute('return document.querySelector("[data-skip-current]").checked;'), true);
  await app.session.click(button('Regenerate Previews'));
  const [skipped, skippedType] = await waitForToast(app, /^Regenerated /);
  assert.deepEqual([skipped, skippedType], ['Regenerated 0 previews at 1600px q80 · 6 already at these settings', 'success']);
  await forget(app);
  await app.session.click(button('Preview Quality…'));
  await app.session.click('[data-skip-current]');
  await app.session.click(button('Regenerate Previews'));
  assert.deepEqual(await waitForToast(app, /^Regenerated /), ['Regenerated 6 previews at 1600px q80', 'success']);
  assert.ok((await seen(app)).tasks.includes('Catalog · regenerating previews [success]'));
});
