// The Catalog page in the real app against the real backend: cataloging picked folders on
// drives (tmpfs mounts in the app's own mount namespace) with tray progress, cancel and
// the end toasts; the volume cards and their folder tree; forgetting a drive and removing
// a folder; Help over the removal confirmation; a drive going offline.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchApp, sleep, startDisplay, tempDir, waitFor } from './harness.mjs';
import {
  button,
  drivesWrap,
  forget,
  helpOverDialog,
  inAppNamespace,
  isRoot,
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

const volumeCard = (label) => `section[data-volume="${label}"]`;
const treeRow = (pathText) => `[data-tree-row="${pathText}"]`;

// The text colours of the elements at `xpaths`; the links take the accent of the light look.
const ACCENT = 'rgb(20, 184, 166)';
const colours = (app, xpaths) =>
  app.session.execute(
    'return arguments[0].map((x) => getComputedStyle(document.evaluate(x, document, null, 9).singleNodeValue).color);',
    [xpaths],
  );

// The rows of the tree as "name|counts" in document order.
const rows = (app) =>
  app.session.execute(
    `return Array.from(document.querySelectorAll('[data-tree-row]'), (r) =>
       r.querySelector('[data-name]').textContent + '|' + r.querySelector('[data-counts]').textContent);`,
  );

test('catalog, cancel, tree, forget, remove and a drive going offline', { skip: !isRoot() && 'needs root for mounts', timeout: 220000 }, async (t) => {
  const t0 = Date.now();
  const src = tempDir('tessary-e2e-drives-');
  // SHOOT: Games/Day1 (5), Games/Day2 (4), Solo (1), one photo at the root.
  writePhotos(path.join(src, 'SHOOT', 'Games', 'Day1'), 'g', 5);
  writePhotos(path.join(src, 'SHOOT', 'Games', 'Day2'), 'h', 4);
  writePhotos(path.join(src, 'SHOOT', 'Solo'), 'solo', 1);
  writePhotos(path.join(src, 'SHOOT'), 'root', 1);
  // BIG: enough larger photos that a cancel lands before the end.
  writePhotos(path.join(src, 'BIG', 'All'), 'big', 120, { width: 1600, height: 1200 });

  t.diagnostic(`${Date.now() - t0} ms: photos written`);
  const home = tempDir();
  const dialogs = path.join(tempDir(), 'dialogs.jsonl');
  scriptDialogs(dialogs);
  const app = await launchApp({
    display,
    home,
    env: { TESSARY_DIALOG_SCRIPT: dialogs },
    wrap: drivesWrap({ SHOOT: path.join(src, 'SHOOT'), BIG: path.join(src, 'BIG') }),
  });
  t.after(() => app.stop());
  await recordPage(app);

  // An empty catalog: the card, then the statistics with plurals.
  await app.waitForText('[data-empty]', (s) => s.startsWith('Nothing cataloged yet.'));
  assert.equal(await app.waitForText('[data-stats]'), '0 photos · 0 volumes · 0 KB of previews');
  await app.screenshot('catalog-empty');

  t.diagnostic(`${Date.now() - t0} ms: empty catalog shown`);
  // BIG, cancelled once its progress shows.
  scriptDialogs(dialogs, '/mnt/BIG');
  await app.session.click(button('Catalog a Folder…'));
  await app.waitForText('[data-dialog-title]', (s) => s === 'Catalog “BIG”');
  assert.equal(await app.session.text('[data-root]'), '/mnt/BIG');
  assert.equal(
    await app.session.execute("return localStorage.getItem('mvn-local.catalog.lastIngestRoot');"),
    '/mnt/BIG',
  );
  await app.session.click(button('Start Cataloging'));
  await app.waitForText('[data-progress-count]', (s) => /^[1-9][\d,]* \/ 120$/.test(s), { timeout: 60000 });
  assert.equal(await app.session.text('header button.mv-btn-primary'), 'Cataloging…');
  assert.equal(
    await app.session.execute("return document.evaluate('//button[normalize-space()=\"Cataloging…\"]', document, null, 9).singleNodeValue.disabled;"),
    true,
  );
  await app.screenshot('catalog-progress');
  assert.deepEqual(await colours(app, ['//div[@data-progress-card]//button[normalize-space()="Cancel"]']), [ACCENT]);
  await app.session.click('//div[@data-progress-card]//button[normalize-space()="Cancel"]');
  const [cancelled, cancelType] = await waitForToast(app, /^Catalog ingest cancelled · BIG — kept \d+ new, 0 already known$/);
  assert.equal(cancelType, 'info');
  const kept = Number(/kept (\d+) new/.exec(cancelled)[1]);
  assert.ok(kept > 0 && kept < 120, cancelled);
  assert.ok((await seen(app)).tasks.includes('Catalog · BIG · cancelling… [success]'));
  await app.waitForText(`${volumeCard('BIG')} [data-volume-summary]`, (s) => s.startsWith(`${kept} photos · `));

  t.diagnostic(`${Date.now() - t0} ms: BIG cancelled`);
  // Games on SHOOT: the tray task with its progress, the toast, the card and the tree.
  await forget(app);
  scriptDialogs(dialogs, '/mnt/SHOOT/Games');
  await app.session.click(button('Catalog a Folder…'));
  await app.waitForText('[data-dialog-title]', (s) => s === 'Catalog “Games”');
  await app.session.click(button('Start Cataloging'));
  const [done, doneType] = await waitForToast(app, /^Cataloged SHOOT: /);
  assert.deepEqual([done, doneType], ['Cataloged SHOOT: 9 new, 0 already known', 'success']);
  assert.ok((await seen(app)).tasks.includes('Catalog · Games [running]'));
  await app.waitForText('[data-stats]', (s) => s === `${kept + 9} photos · 2 volumes · ${s.split(' · ')[2]}`);
  const summary = await app.waitForText(`${volumeCard('SHOOT')} [data-volume-summary]`, (s) => s.startsWith('9 photos'));
  assert.match(summary, /^9 photos · \d+ KB on drive · \/mnt\/SHOOT$/);
  assert.equal(
    await app.session.execute(`return document.querySelector('${volumeCard('SHOOT')} [data-online]').title;`),
    'Drive connected',
  );
  assert.deepEqual((await rows(app)).map((r) => r.split('|')[0]), ['All', 'Games']);

  // Opening Games asks once for its subfolders; Day1 has none below it.
  await app.session.click(`${treeRow('Games')} button[aria-label="Show subfolders"]`);
  await app.waitForText(treeRow('Games/Day2'));
  assert.deepEqual(
    (await rows(app)).filter((r) => !r.startsWith('All')).map((r) => r.replace(/ · .*/, '')),
    ['Games|9 photos', 'Day1|5 photos', 'Day2|4 photos'],
  );
  assert.equal(await app.session.execute(`return document.querySelector('${treeRow('Games/Day1')} [aria-label]');`), null);
  await app.session.click(`${treeRow('Games')} button[aria-label="Collapse"]`);
  await app.session.click(`${treeRow('Games')} button[aria-label="Show subfolders"]`);
  await app.waitForText(treeRow('Games/Day1'));
  assert.equal((await seen(app)).calls.filter((n) => n === 'catalog_subfolders').length, 1);
  await app.screenshot('catalog-tree');
  assert.deepEqual(
    await colours(app, [
      '//section[@data-volume="SHOOT"]//button[normalize-space()="Re-index drive"]',
      '//div[@data-tree-row="Games/Day1"]//button[normalize-space()="Re-index"]',
    ]),
    [ACCENT, ACCENT],
  );

  t.diagnostic(`${Date.now() - t0} ms: Games cataloged, tree shown`);
  // Forget BIG: its photos leave, with the plural the count asks for.
  await app.session.click(`//section[@data-volume="BIG"]//button[normalize-space()="Forget drive…"]`);
  await app.waitForText('[data-dialog-title]', (s) => s === 'Forget drive “BIG”?');
  await app.screenshot('catalog-forget');
  await app.session.click(button('Forget Drive'));
  await waitForToast(
    app,
    `Forgot “BIG” — ${kept} photo${kept === 1 ? '' : 's'} left the catalog. Files on the drive are untouched.`,
  );
  await waitFor(async () => (await app.session.text(volumeCard('BIG'))) === null, { what: 'BIG gone' });
  await app.waitForText('[data-stats]', (s) => s.startsWith('9 photos · 1 volume · '));

  t.diagnostic(`${Date.now() - t0} ms: BIG forgotten`);
  // Re-index the whole drive: the root photo and Solo are new, the rest fast-skips.
  await app.session.click(`//section[@data-volume="SHOOT"]//button[normalize-space()="Re-index drive"]`);
  const [reindexed] = await waitForToast(app, /^Cataloged SHOOT: 2 new/);
  assert.match(reindexed, /^Cataloged SHOOT: 2 new, \d+ already known · 9 unchanged \(fast-skipped\)$/);
  await app.waitForText(treeRow(''), (s) => s.includes('(files at drive root)'));
  assert.deepEqual((await rows(app)).map((r) => r.replace(/ · .*/, '')), [
    '(files at drive root)|1 photos',
    'Games|9 photos',
    'Day1|5 photos',
    'Day2|4 photos',
    'Solo|1 photos',
  ]);
  // The root row has no expander; removing it names the drive's root files.
  assert.equal(await app.session.execute(`return document.querySelector('${treeRow('')} [aria-label]');`), null);
  await app.session.click(`//div[@data-tree-row="Solo"]//button[normalize-space()="Remove…"]`);
  await app.waitForText('[data-dialog-title]', (s) => s === 'Remove “Solo” from the catalog?');
  await app.session.click(button('Remove Folder'));
  await waitForToast(app, 'Removed “Solo” — 1 photo left the catalog. Files on the drive are untouched.');
  await app.waitForText('[data-stats]', (s) => s.startsWith('10 photos · 1 volume · '));
  await app.session.click(`//div[@data-tree-row=""]//button[normalize-space()="Remove…"]`);
  await app.waitForText('[data-dialog-title]', (s) => s === 'Remove “SHOOT root files” from the catalog?');
  // Help comes up over the confirmation, the top page dialog, and Escape closes Help only.
  await helpOverDialog(app, 'removal', () => app.key('ctrl+slash'));
  await app.session.click(button('Cancel'));
  await waitFor(async () => (await app.session.text('[data-dialog="removal"]')) === null, { what: 'closed' });

  t.diagnostic(`${Date.now() - t0} ms: re-indexed, Solo removed`);
  // The drive goes away: one poll turns its dot grey, and the change reloads folders once.
  await forget(app);
  await inAppNamespace(app, ['umount', '/mnt/SHOOT']);
  await waitFor(
    async () =>
      (await app.session.execute(`return document.querySelector('${volumeCard('SHOOT')} [data-online]').dataset.online;`)) === 'false',
    { timeout: 8000, what: 'the grey dot' },
  );
  await sleep(3500);
  const calls = (await seen(app)).calls;
  assert.equal(calls.filter((n) => n === 'catalog_folders').length, 1, calls.join(','));
  assert.equal(
    await app.session.execute(`return document.querySelector('${volumeCard('SHOOT')} [data-online]').title;`),
    'Drive offline',
  );
  assert.match(
    await app.session.text(`${volumeCard('SHOOT')} [data-volume-summary]`),
    / · \/mnt\/SHOOT · offline — previews still browsable$/,
  );
  assert.equal(
    await app.session.execute(
      "return document.evaluate('//button[normalize-space()=\"Re-index drive\"]', document, null, 9).singleNodeValue.disabled;",
    ),
    true,
  );
  await app.screenshot('catalog-offline');
});
