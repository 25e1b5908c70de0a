// The Help overlay from each entry point, and the diagnostic report with its asset,
// stylesheet and error-log sections, in the real app.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { encodePng, helpMenu, launchApp, sleep, startDisplay, tempDir, waitFor } from './harness.mjs';

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

const overlayState = (app) =>
  app.session.execute(`
    const layer = document.querySelector('[role="dialog"][aria-label="Help"]');
    if (!layer) return null;
    return {
      tab: layer.querySelector('[data-help-tab][aria-current="page"]')?.dataset.helpTab ?? null,
      heading: layer.querySelector('article h2')?.textContent ?? null,
    };`);

async function waitForOverlay(app, expected) {
  return waitFor(
    async () => {
      const state = await overlayState(app);
      const same = state === null || expected === null
        ? state === expected
        : state.tab === expected.tab && state.heading === expected.heading;
      return same ? true : undefined;
    },
    { what: `the help overlay to be ${JSON.stringify(expected)}` },
  );
}

async function chooseTheme(app, label) {
  await app.session.click('//nav//a[normalize-space()="Settings"]');
  await app.session.click(`//button[@data-theme-choice="${label}"]`);
  await waitFor(
    async () =>
      (await app.session.execute("return document.documentElement.getAttribute('data-theme');")) === label ||
      undefined,
    { what: `the ${label} look` },
  );
}

test('Help opens on the requested tab from each entry point and closes', { timeout: 200000 }, async (t) => {
  const app = await launchApp({ display });
  t.after(() => app.stop());
  await app.waitForText('nav');

  // The top bar's button: Getting started; Escape closes.
  await app.session.click('//nav//button[normalize-space()="Help"]');
  await waitForOverlay(app, { tab: 'getting-started', heading: 'Getting started' });
  assert.equal(
    await app.session.text('[aria-label="Help"] aside > div'),
    'Tessary HelpYour offline photo catalog',
  );
  assert.deepEqual(await app.texts('[data-help-tab]'), [
    'Overview',
    'Getting started',
    'Browsing offline',
    'Your phone',
    'Keyboard shortcuts',
    'Privacy',
  ]);
  await app.screenshot('help-light');
  // Another tab by a press; then Escape.
  await app.session.click('//button[@data-help-tab="privacy"]');
  await waitForOverlay(app, { tab: 'privacy', heading: 'Privacy' });
  await app.key('Escape');
  await waitForOverlay(app, null);

  // "Tessary Help" from the menu (its accelerator): Getting started again, not Privacy.
  await app.key('ctrl+slash');
  await waitForOverlay(app, { tab: 'getting-started', heading: 'Getting started' });
  await app.session.click('//aside//button[normalize-space()="Close"]');
  await waitForOverlay(app, null);

  // "Keyboard Shortcuts" from the menu: the shortcut table.
  await helpMenu(app, 2);
  await waitForOverlay(app, { tab: 'shortcuts', heading: 'Keyboard shortcuts' });
  const rows = await app.session.execute(`
    return Array.from(document.querySelectorAll('[data-shortcuts] > div'), (row) => ({
      action: row.querySelector('span').textContent,
      keys: row.querySelector('kbd').textContent,
      bg: getComputedStyle(row).backgroundColor,
    }));`);
  const chrome = 'rgb(243, 247, 251)';
  const surface = 'rgb(255, 255, 255)';
  assert.deepEqual(rows, [
    { action: 'Drives & Folders', keys: '⌘⌥1', bg: chrome },
    { action: 'Library', keys: '⌘⌥2', bg: surface },
    { action: 'Settings', keys: '⌘,', bg: chrome },
    { action: 'Help', keys: '⌘/', bg: surface },
    { action: 'Quit', keys: '⌘Q', bg: chrome },
  ]);
  await app.screenshot('help-shortcuts-light');
  // A further request while it is open keeps the tab it shows.
  await app.key('ctrl+slash');
  await sleep(500);
  assert.deepEqual(await overlayState(app), { tab: 'shortcuts', heading: 'Keyboard shortcuts' });
  await app.key('Escape');
  await waitForOverlay(app, null);

  // A request naming a tab the overlay does not know, as the catalog's own button sends.
  await app.session.execute("window.dispatchEvent(new CustomEvent('mvn:help-open', { detail: 'catalog' }));");
  await waitForOverlay(app, { tab: 'overview', heading: 'What Tessary does' });
  await app.key('Escape');
  await waitForOverlay(app, null);

  // The dark look: sidebar, pane and selected tab.
  await chooseTheme(app, 'dark');
  await helpMenu(app, 1);
  await waitForOverlay(app, { tab: 'getting-started', heading: 'Getting started' });
  const dark = await app.session.execute(`
    const bg = (css) => getComputedStyle(document.querySelector(css)).backgroundColor;
    return {
      sidebar: bg('[aria-label="Help"] aside'),
      pane: bg('[aria-label="Help"] > div'),
      selected: bg('[data-help-tab][aria-current="page"]'),
    };`);
  assert.deepEqual(dark, {
    sidebar: 'rgb(30, 41, 59)',
    pane: 'rgb(11, 18, 32)',
    selected: 'rgb(30, 41, 59)',
  });
  await app.screenshot('help-dark');
});

test('the diagnostic report: application, asset probes, stylesheet, errors, copy', { timeout: 200000 }, async (t) => {
  // A cache folder inside the asset scope, holding one 320 x 240 thumbnail.
  const home = tempDir();
  const cacheHome = path.join(home, 'cache');
  const thumbs = path.join(cacheHome, 'com.morvane.tessary', 'browse-thumbs');
  fs.mkdirSync(thumbs, { recursive: true });
  const sample = path.join(thumbs, 'sample thumb.png');
  const png = encodePng(320, 240, (x, y) => [x % 256, y, 128]);
  fs.writeFileSync(sample, png);

  const app = await launchApp({ display, home, env: { XDG_CACHE_HOME: cacheHome } });
  t.after(() => app.stop());
  await app.waitForText('nav');

  // 900 real uncaught errors before the report is opened.
  await app.session.execute(`
    for (let n = 1; n <= 900; n++) setTimeout(() => { throw new Error('boom ' + n); });`);
  await sleep(1500);

  // "Diagnostic Report…" from the Help menu.
  await helpMenu(app, 3);
  await waitFor(async () => ((await app.path()) === '/diagnostics' ? true : undefined), {
    what: 'the diagnostics page',
  });
  await app.waitForText('h1', (text) => text === 'Diagnostic Report');
  const report = await app.waitForText('#diagnostics-report', (text) => text !== 'Gathering diagnostics…', {
    timeout: 30000,
  });
  const lines = report.split('\n');
  const origin = await app.session.execute('return location.origin;');
  const at = (heading) => lines.indexOf(heading);

  assert.equal(lines[0], '=== Tessary — Diagnostic Report ===');
  assert.match(lines[1], /^Generated: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.match(lines[2], /^User agent: .*WebKit/);
  assert.deepEqual(lines.slice(3, 6), [`Origin: ${origin}`, 'Secure context: true', '']);
  assert.deepEqual(lines.slice(6, 8), ['--- Environment ---', 'App version: 0.1.1']);
  assert.ok(lines.includes(`HOME: ${home}`), report);
  assert.ok(lines.includes(`Thumbnail cache dir: ${thumbs}`), report);
  assert.ok(lines.includes(`  exists: true   files: 1   bytes: ${png.length}`), report);
  assert.ok(lines.includes('Writable: true'), report);
  assert.ok(!lines.some((l) => l.startsWith('DB error:')), report);

  const asset = at('--- asset:// self-test (the key test) ---');
  assert.deepEqual(lines.slice(asset + 1, asset + 5), [
    `Sample cached thumb: ${sample}`,
    `toAssetUrl URL: asset://localhost/${encodeURIComponent(sample)}`,
    '<img> load: LOADED 320x240 — asset:// renders OK',
    'fetch(): status 200 OK, content-type image/png',
  ]);

  const css = at('--- CSS sanity probe ---');
  assert.match(lines[css + 1], /^stylesheets loaded: [1-9]\d*$/);
  assert.match(lines[css + 2], /^devicePixelRatio: 1 {3}viewport: 1280x\d+$/);
  assert.deepEqual(lines.slice(css + 3, css + 8), [
    'probe in 200px box: w-full -> width:200px (expect 200px)',
    'aspect-[4/3] -> aspect-ratio:4 / 3  offsetH:150 (expect 150)',
    'grid -> display:grid (expect grid)',
    'bg-surface-2 -> background-color:rgb(232, 237, 243) (expect non-transparent)',
    '',
  ]);

  // The newest 800 of the 900 errors in full, the newest 80 in the tail.
  const important = lines.slice(at('--- Errors / warnings (most important) ---') + 1, at('--- Runtime log ---') - 1);
  assert.equal(important.length, 800);
  assert.match(important[0], /^\S.* \[js-error\] .*boom 101 @ /);
  assert.match(important[799], /\[js-error\] .*boom 900 @ /);
  const runtime = lines.slice(at('--- Runtime log ---') + 1);
  assert.equal(runtime[0], 'event counts: js-error=800');
  assert.equal(runtime.length, 81);
  assert.match(runtime[1], /boom 821 @ /);
  assert.match(runtime[80], /boom 900 @ /);
  await app.screenshot('diagnostics-light');

  // Copy report, through the copy-command fallback: the report is what gets copied.
  const copied = await app.session.execute(`
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
    window.__copied = null;
    document.addEventListener('copy', (e) => {
      window.__copied = document.activeElement && document.activeElement.value;
    }, { once: true });
    return true;`);
  assert.equal(copied, true);
  await app.session.click('//button[normalize-space()="Copy report"]');
  await app.waitForText('main button', (text) => text === 'Copied!');
  assert.equal(await app.session.execute('return window.__copied;'), report);
  assert.equal(await app.session.execute("return document.querySelector('textarea');"), null);
  await app.waitForText('main button', (text) => text === 'Copy report', { timeout: 5000 });

  // Dark: a report of its own on the next visit, with the dark token in the probe.
  await chooseTheme(app, 'dark');
  await helpMenu(app, 3);
  const again = await app.waitForText(
    '#diagnostics-report',
    (text) => text !== 'Gathering diagnostics…' && text.includes('rgb(11, 18, 32)'),
    { timeout: 30000 },
  );
  assert.notEqual(again.split('\n')[1], lines[1]);
  await app.screenshot('diagnostics-dark');
});
