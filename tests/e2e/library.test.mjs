// The Library page on a real catalog of 450 generated photos on two drives (tmpfs mounts
// in the app's own mount namespace): paging, search, selection, the scope tree, export,
// removal, stepping in the preview, reveal, and a drive that goes offline.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { encodePng, launchApp, sleep, startDisplay, tempDir, waitFor } from './harness.mjs';

const run = promisify(execFile);
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const CTRL = '\uE009';
const SHIFT = '\uE008';

// Root is needed for the mounts; CI runs as root.
const canMount = process.getuid?.() === 0;

let display;
let app;
let home;
let driveRoot; // the app's /mnt, seen from here
const dialogScript = path.join(tempDir(), 'dialogs.jsonl');
const revealRecord = path.join(tempDir(), 'xdg-open.args');

// Runs a command inside the app's mount namespace.
const inApp = (argv) => run('nsenter', ['-t', String(app.proc.pid), '-m', ...argv], { timeout: 30000 });

function writePhotos(root, names) {
  for (const [i, name] of names.entries()) {
    const file = path.join(root, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    // Every photo differs, so none is taken for a copy of another.
    const seed = name.length * 7919 + i * 104729;
    fs.writeFileSync(file, encodePng(40, 30, (x, y) => [(seed + x) & 255, (seed >> 8) & 255, (y * 8 + i) & 255]));
  }
}

const names = (folder, prefix, count) =>
  Array.from({ length: count }, (_, k) => `${folder}${prefix}_${String(k + 1).padStart(4, '0')}.png`);

before(async () => {
  if (!canMount) return;
  display = await startDisplay();
  home = tempDir();
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  // The file manager stand-in: writes its arguments, one a line.
  fs.writeFileSync(
    path.join(bin, 'xdg-open'),
    `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done > '${revealRecord}.tmp'\nmv '${revealRecord}.tmp' '${revealRecord}'\n`,
    { mode: 0o755 },
  );
  fs.writeFileSync(dialogScript, '');
  app = await launchApp({
    display,
    home,
    wrap: ['unshare', '--mount', '--propagation', 'private'],
    env: {
      PATH: `${bin}:${process.env.PATH}`,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      TESSARY_DIALOG_SCRIPT: dialogScript,
    },
  });
  await app.session.request('POST', '/timeouts', { script: 600000 });

  // Two drives below /mnt, a removable-drive root, in the app's namespace only.
  await inApp(['mount', '-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', '/mnt']);
  driveRoot = `/proc/${app.proc.pid}/root/mnt`;
  for (const drive of ['Shoot', 'Card']) {
    fs.mkdirSync(path.join(driveRoot, drive));
    await inApp(['mount', '-t', 'tmpfs', '-o', 'size=64m', 'tmpfs', `/mnt/${drive}`]);
  }
  writePhotos(path.join(driveRoot, 'Shoot'), [
    ...names('Games/Game1/', 'G1', 200),
    ...names('Games/Game2/', 'G2', 200),
    ...names('Portraits/', 'P', 36),
    ...names('archive/', 'A', 5),
    ...names('', 'ROOT', 5),
  ]);
  writePhotos(path.join(driveRoot, 'Card'), ['DCIM/IMG_A1.png', 'DCIM/IMG_A2.png', 'DCIM/IMG_A3.png', 'card_root.png']);
  const card = (n) => path.join(driveRoot, 'Card', n);
  await run('exiftool', ['-q', '-overwrite_original', '-XMP-iptcExt:PersonInImage=Ann Lee', '-XMP-dc:Subject=finals', '--', card('DCIM/IMG_A1.png'), card('DCIM/IMG_A2.png')]);

  for (const root of ['/mnt/Shoot', '/mnt/Card']) {
    const answer = await app.invoke('catalog_ingest', { root });
    assert.ok(answer.ok, JSON.stringify(answer));
  }
  // Every command the page sends, as the bridge hands it to the shell.
  await app.session.execute(
    `window.__calls = [];
     window.__keys = [];
     document.addEventListener('tessary:invoke', (e) => window.__calls.push({ ...JSON.parse(e.detail), at: performance.now() }));
     window.__replied = {};
     document.addEventListener('tessary:reply', (e) => { window.__replied[JSON.parse(e.detail).id] = performance.now(); });
     document.addEventListener('input', (e) => window.__keys.push({ value: e.target.value, at: performance.now() }), true);`,
  );
  await app.session.click('nav a[href="/library"]');
});

after(async () => {
  await app?.stop();
  await display?.stop();
});

const cellCount = () => app.session.execute('return document.querySelectorAll("[data-asset-id]").length;');
const waitCells = (n, what = `${n} cells`) => waitFor(async () => (await cellCount()) === n, { what, timeout: 30000 });
const scrollToEnd = () =>
  app.session.execute('const s = document.querySelector("[data-library-scroll]"); s.scrollTop = s.scrollHeight;');
// Scrolls to the end of the grid, again and again as a person would while cells take
// their real height, until `n` cells are there.
// On a machine busy with the rest of the suite a page can take a while; when it never
// comes, the failure says what the page asked for and what the app logged.
async function scrollUntil(n) {
  try {
    await waitFor(
      async () => {
        await scrollToEnd();
        return (await cellCount()) === n;
      },
      { what: `${n} cells after scrolling`, timeout: 60000, interval: 300 },
    );
  } catch (e) {
    const asked = await app.session
      .execute(
        `return window.__calls.filter((c) => c.name === 'catalog_list').slice(-6)
           .map((c) => JSON.stringify({ at: Math.round(c.at), answered: Math.round(window.__replied[c.id] ?? -1), args: c.args }));`,
      )
      .catch(() => []);
    e.message += `\ncells: ${await cellCount().catch(() => '?')}; toasts: ${JSON.stringify(await toasts().catch(() => []))}` +
      `\nlast catalog_list requests:\n${asked.join('\n')}\napp stderr (tail):\n${app.stderr.slice(-3000)}`;
    throw e;
  }
}
const calls = (name) =>
  app.session.execute('return window.__calls.filter((c) => c.name === arguments[0]);', [name]);
const toasts = () => app.texts('[role="alert"]');
const waitToast = (accept, what) =>
  waitFor(async () => (await toasts()).find(accept), { what: `toast ${what}`, timeout: 30000 });
const selectedIds = () =>
  app.session.execute(
    'return Array.from(document.querySelectorAll("[data-selected=true]"), (e) => Number(e.dataset.assetId));',
  );
const idAt = (n) =>
  app.session.execute('return Number(document.querySelectorAll("[data-asset-id]")[arguments[0]].dataset.assetId);', [n]);

// Real pointer input on an element, with modifier keys held and any number of clicks of
// a button (0 main, 2 secondary).
async function pointer(selector, { keys = [], button = 0, clicks = 1 } = {}) {
  const id = await waitFor(() => app.session.find(selector), { what: selector });
  const press = [];
  for (let k = 0; k < clicks; k++) press.push({ type: 'pointerDown', button }, { type: 'pointerUp', button });
  const pointerActions = [{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: id }, x: 0, y: 0 }, ...press];
  const keyActions = [
    ...keys.map((value) => ({ type: 'keyDown', value })),
    ...pointerActions.map(() => ({ type: 'pause', duration: 0 })),
    ...keys.map((value) => ({ type: 'keyUp', value })),
  ];
  await app.session.request('POST', '/actions', {
    actions: [
      { type: 'key', id: 'keyboard', actions: keyActions },
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [...keys.map(() => ({ type: 'pause', duration: 0 })), ...pointerActions, ...keys.map(() => ({ type: 'pause', duration: 0 }))],
      },
    ],
  });
  await app.session.request('DELETE', '/actions');
}

const text = (css) => app.session.text(css);
const cellNames = () => app.texts('[data-asset-id] [data-cell-name]');
const xpathText = (t) => (t.includes("'") ? `"${t}"` : `'${t}'`);
const inDrive = (label, xpath) => `//div[@data-volume-block][.//span[text()=${xpathText(label)}]]${xpath}`;
const button = (label) => `//button[normalize-space(.)=${xpathText(label)}]`;
const dispatch = (selector, type, x = 0, y = 0) =>
  app.session.execute(
    `document.querySelector(arguments[0]).dispatchEvent(new MouseEvent(arguments[1], { bubbles: true, cancelable: true, clientX: arguments[2], clientY: arguments[3], button: arguments[1] === 'contextmenu' ? 2 : 0 }));`,
    [selector, type, x, y],
  );
const answerNextDialog = (value) => fs.appendFileSync(dialogScript, `${JSON.stringify(value)}\n`);

// Real key presses into a field: its old text is erased with Backspace first (a
// WebDriver clear would not reach the page's input handler).
// A key chord through WebDriver's own key input, straight to the page. (An X key press of
// Ctrl+A goes to the window menu's Select All accelerator first.)
async function chord(...values) {
  await app.session.request('POST', '/actions', {
    actions: [
      {
        type: 'key',
        id: 'keyboard',
        actions: [...values.map((value) => ({ type: 'keyDown', value })), ...values.reverse().map((value) => ({ type: 'keyUp', value }))],
      },
    ],
  });
  await app.session.request('DELETE', '/actions');
}

async function typeInto(selector, text) {
  const id = await app.session.find(selector);
  const old = await app.session.execute('return document.querySelector(arguments[0]).value.length;', [selector]);
  const keys = '\uE003'.repeat(old) + text;
  if (keys) await app.session.request('POST', `/element/${id}/value`, { text: keys });
}

// Chooses a scope and waits for its title in the header.
async function openScope(xpath, title) {
  await app.session.click(xpath);
  await waitFor(async () => (await text('[data-scope-title]')) === `Catalog · ${title}`, { what: `scope ${title}` });
}
const allScope = () => openScope(button('All cataloged photos'), 'All cataloged photos');
const driveScope = (label) => openScope(inDrive(label, `//button[starts-with(@title, ${xpathText(`${label} — `)})]`), label);
const folderScope = (label, folderPath, title) =>
  openScope(inDrive(label, `//div[@data-folder-row]/button[starts-with(@title, ${xpathText(`${folderPath} · `)})]`), title);

const skip = !canMount && 'needs root for the drive mounts';

test('the grid loads 200, then 400, then 450 photos on scrolling', { skip, timeout: 180000 }, async () => {
  await waitCells(200);
  assert.equal(await text('[data-scope-title]'), 'Catalog · All cataloged photos');
  await app.screenshot('library-grid');
  await scrollUntil(400);
  await scrollUntil(450);
  await scrollToEnd();
  await sleep(500);
  const pages = (await calls('catalog_list')).map((c) => [c.args.filter.offset, c.args.filter.limit]);
  assert.deepEqual(pages, [[0, 200], [200, 200], [400, 200]]);
});

test('typing runs one query after the pause', { skip, timeout: 60000 }, async () => {
  await app.session.execute('window.__calls = []; window.__keys = [];');
  await typeInto('[data-library-search]', 'ann lee');
  await waitCells(2);
  await sleep(400);
  const queries = await calls('catalog_list');
  const keys = await app.session.execute('return window.__keys;');
  assert.equal(keys.length, 7);
  // Each query asks for a text typed at least 200 ms before it (a key and the timer may
  // meet; the later query wins).
  for (const q of queries) {
    const typed = keys.filter((k) => k.at <= q.at && k.value === q.args.filter.text).at(-1);
    assert.ok(typed, `query ${q.args.filter.text} matches no typed text`);
    assert.ok(q.at - typed.at >= 190, `query ${q.args.filter.text} ${q.at - typed.at} ms after its key`);
  }
  assert.equal(queries.at(-1).args.filter.text, 'ann lee');
  assert.equal(queries.filter((q) => q.at > keys.at(-1).at).length, 1);
  const people = await app.texts('[data-asset-id] .text-teal');
  assert.deepEqual(people, ['Ann Lee', 'Ann Lee']);
  await typeInto('[data-library-search]', '');
  await waitCells(200);
});

test('selection: plain, Ctrl and Shift clicks, Ctrl+A and Escape', { skip, timeout: 60000 }, async () => {
  const [a, b, c, f] = [await idAt(0), await idAt(1), await idAt(2), await idAt(5)];
  const cell = (id) => `[data-asset-id="${id}"]`;
  const expectSelected = (ids, what) =>
    waitFor(async () => JSON.stringify((await selectedIds()).sort()) === JSON.stringify([...ids].sort()), {
      what: `${what}: ${ids}`,
      timeout: 5000,
    });
  await pointer(cell(b));
  await expectSelected([b], 'plain click');
  // Far enough apart not to make a double click, which opens the preview.
  await sleep(1000);
  await pointer(cell(b));
  await expectSelected([], 'plain click on the only selected photo');
  await pointer(cell(a));
  await expectSelected([a], 'plain click');
  await pointer(cell(c), { keys: [CTRL] });
  await expectSelected([a, c], 'Ctrl-click');
  await pointer(cell(f), { keys: [SHIFT] });
  // From the anchor c to f, added to a.
  await expectSelected([a, c, await idAt(3), await idAt(4), f], 'Shift-click');
  assert.equal(await text('[data-selected-count]'), '5 selected');
  await chord(CTRL, 'a');
  await waitFor(async () => (await selectedIds()).length === 200, { what: 'all loaded rows selected' });
  await app.key('Escape');
  await expectSelected([], 'Escape');
});

test('the sidebar scopes list the right photos', { skip, timeout: 150000 }, async () => {
  const labels = await app.session.execute(
    'return Array.from(document.querySelectorAll("[data-volume-block] button[title*=\\" — \\"] span.truncate"), (e) => e.textContent);',
  );
  assert.deepEqual(labels, ['Card', 'Shoot']);
  await app.session.click(inDrive('Shoot', '//button[@aria-label="Expand folders"]'));
  const folderTitles = () =>
    app.session.execute(
      `const block = Array.from(document.querySelectorAll('[data-volume-block]')).find((b) => b.textContent.includes('Shoot'));
       return Array.from(block.querySelectorAll('[data-folder-row] > button[title*=" · "]'), (b) => b.title);`,
    );
  await waitFor(async () => (await folderTitles()).length === 4, { what: 'top-level folders' });
  assert.deepEqual(await folderTitles(), [
    '(root files) · 5 photos',
    'Games · 400 photos',
    'Portraits · 36 photos',
    'archive · 5 photos',
  ]);

  await folderScope('Shoot', '(root files)', '(root files)');
  await waitCells(5);
  assert.deepEqual((await cellNames()).sort(), ['ROOT_0001.png', 'ROOT_0002.png', 'ROOT_0003.png', 'ROOT_0004.png', 'ROOT_0005.png']);

  await app.session.click(inDrive('Shoot', `//div[contains(@data-folder-row, ':Games') and not(contains(@data-folder-row, '/'))]/button[@aria-label="Show subfolders"]`));
  await waitFor(async () => (await folderTitles()).includes('Games/Game2 · 200 photos'), { what: 'subfolders of Games' });
  await folderScope('Shoot', 'Games/Game2', 'Game2');
  await waitCells(200);
  assert.ok((await cellNames()).every((n) => n.startsWith('G2_')));

  await folderScope('Shoot', 'Games', 'Games');
  await waitCells(200);
  await scrollUntil(400);

  await driveScope('Card');
  await waitCells(4);
  await app.waitForText('[data-drive-state]', (t) => t === 'Drive connected — full-res available');
  await app.screenshot('library-card-scope');
});

test('export of previews and originals: names, collisions and embedded people', { skip, timeout: 120000 }, async () => {
  const previews = tempDir();
  const originals = tempDir();
  await typeInto('[data-library-search]', 'ann');
  await waitCells(2);
  const selectBoth = async () => {
    const [a, b] = [await idAt(0), await idAt(1)];
    await pointer(`[data-asset-id="${a}"]`);
    await pointer(`[data-asset-id="${b}"]`, { keys: [CTRL] });
    await waitFor(async () => (await selectedIds()).length === 2, { what: 'two selected' });
  };
  const exportSelection = async (kind, dir, expect) => {
    await selectBoth();
    await app.session.click(button('Export (2)…'));
    await app.waitForText('#library-export-title', (t) => t === 'Export 2 photos');
    answerNextDialog(dir);
    await app.session.click(`[data-export-kind="${kind}"]`);
    await waitToast((t) => t === expect, expect);
    await waitFor(async () => (await app.session.text('#library-export-title')) === null, { what: 'dialog closed' });
    assert.deepEqual(await selectedIds(), []);
  };

  await exportSelection('preview', previews, 'Exported 2 files');
  await exportSelection('preview', previews, 'Exported 2 files');
  assert.deepEqual(fs.readdirSync(previews).sort(), [
    'IMG_A1_preview 2.jpg',
    'IMG_A1_preview.jpg',
    'IMG_A2_preview 2.jpg',
    'IMG_A2_preview.jpg',
  ]);
  const { stdout } = await run('exiftool', ['-j', '-XMP:PersonInImage', '-XMP:Subject', '--', path.join(previews, 'IMG_A1_preview.jpg')]);
  const [tags] = JSON.parse(stdout);
  assert.equal(tags.PersonInImage, 'Ann Lee');
  assert.equal(tags.Subject, 'finals');

  await exportSelection('original', originals, 'Exported 2 files');
  assert.deepEqual(fs.readdirSync(originals).sort(), ['IMG_A1.png', 'IMG_A2.png']);
  assert.deepEqual(
    fs.readFileSync(path.join(originals, 'IMG_A1.png')),
    fs.readFileSync(path.join(driveRoot, 'Card', 'DCIM', 'IMG_A1.png')),
  );

  // Cancelling the folder choice leaves the dialog open.
  await selectBoth();
  await app.session.click(button('Export (2)…'));
  answerNextDialog(null);
  await app.session.click('[data-export-kind="preview"]');
  await sleep(500);
  assert.equal(await app.session.text('#library-export-title'), 'Export 2 photos');
  await app.session.click(button('Cancel'));
  await typeInto('[data-library-search]', '');
  await waitCells(4);
});

test('reveal in the file manager hands over the path', { skip, timeout: 60000 }, async () => {
  const target = await app.session.execute(
    'return Array.from(document.querySelectorAll("[data-asset-id]")).find((e) => e.textContent.includes("IMG_A3.png")).dataset.assetId;',
  );
  await pointer(`[data-asset-id="${target}"]`, { button: 2 });
  await app.waitForText('[role="menu"]', (t) => t.startsWith('Catalog item'));
  await app.session.click('//div[@role="menu"]//button[normalize-space(.)="Reveal in Finder"]');
  assert.equal(await waitFor(() => fs.existsSync(revealRecord) && fs.readFileSync(revealRecord, 'utf8'), { what: 'reveal' }), '/mnt/Card/DCIM\n');
  fs.rmSync(revealRecord);

  // And from the overlay's list of originals.
  await dispatch(`[data-asset-id="${target}"]`, 'dblclick');
  await app.waitForText('[data-preview-title]', (t) => t === 'IMG_A3.png');
  await app.session.click('//div[@data-instance]//button[normalize-space(.)="Reveal in Finder"]');
  assert.equal(await waitFor(() => fs.existsSync(revealRecord) && fs.readFileSync(revealRecord, 'utf8'), { what: 'reveal' }), '/mnt/Card/DCIM\n');
  await app.screenshot('library-preview');
  await app.key('Escape');
  await waitFor(async () => (await app.session.text('[data-preview-title]')) === null, { what: 'overlay closed' });
});

test('stepping across the end of the loaded rows loads the next page', { skip, timeout: 90000 }, async () => {
  await allScope();
  await waitCells(200);
  const row = async (n) => (await cellNames())[n];
  await app.session.execute('window.__calls = [];');
  // Row 193 (0-based): the overlay opens without scrolling the grid.
  const expected193 = await row(193);
  await dispatch(`[data-asset-id="${await idAt(193)}"]`, 'dblclick');
  await app.waitForText('[data-preview-title]', (t) => t === expected193);
  await app.key('Right'); // onto 194: not yet among the last five
  await app.waitForText('[data-preview-title]', (t) => t !== expected193);
  assert.deepEqual((await calls('catalog_list')).length, 0);
  await app.key('Right'); // onto 195: the next page is asked for
  await waitCells(400);
  for (let k = 0; k < 5; k++) await app.key('Right');
  const expected200 = await row(200);
  await app.waitForText('[data-preview-title]', (t) => t === expected200);
  await app.key('Escape');
});

test('remove forgets the photo, keeps the file and reloads the first page', { skip, timeout: 60000 }, async () => {
  await folderScope('Shoot', '(root files)', '(root files)');
  await waitCells(5);
  const victim = await idAt(0);
  const name = (await cellNames())[0];
  await app.session.execute('window.__calls = [];');
  await pointer(`[data-asset-id="${victim}"]`, { button: 2 });
  await app.session.click('//div[@role="menu"]//button[normalize-space(.)="Remove from Catalog…"]');
  await app.waitForText('#library-remove-title', (t) => t === 'Remove 1 photo from the catalog?');
  await app.session.click(button('Remove from Catalog'));
  await waitToast((t) => t === 'Removed 1 photo from the catalog — originals untouched.', 'removed');
  await waitCells(4);
  const reloads = (await calls('catalog_list')).map((c) => c.args.filter.offset);
  assert.deepEqual(reloads, [0]);
  assert.ok(fs.existsSync(path.join(driveRoot, 'Shoot', name)));
});

test('an offline drive keeps its previews, greys its dots and refuses full-res actions', { skip, timeout: 90000 }, async () => {
  await driveScope('Card');
  await waitCells(4);
  await inApp(['umount', '/mnt/Card']);
  await waitFor(
    async () =>
      (await app.session.execute('return Array.from(document.querySelectorAll("[data-online]"), (e) => e.dataset.online);')).every(
        (v) => v === 'false',
      ),
    { what: 'grey dots', timeout: 10000 },
  );
  await app.waitForText('[data-drive-state]', (t) => t === 'Drive offline — previews only', { timeout: 10000 });
  await waitFor(async () => (await app.texts(`[data-volume-block] span.text-white\\/40`)).includes('offline'), {
    what: 'the sidebar tag',
    timeout: 15000,
  });
  // The thumbnails come from the app's own folders, not the drive.
  const sources = await app.session.execute(
    'return Array.from(document.querySelectorAll("[data-asset-id] img"), (i) => decodeURIComponent(i.src.replace("asset://localhost/", "")));',
  );
  assert.equal(sources.length, 4);
  for (const s of sources) assert.ok(s.startsWith(path.join(home, 'data')), s);
  const drawn = await app.session.execute(
    'return Array.from(document.querySelectorAll("[data-asset-id] img"), (i) => i.complete && i.naturalWidth > 0);',
  );
  assert.deepEqual(drawn, [true, true, true, true]);
  await app.screenshot('library-offline');

  await pointer(`[data-asset-id="${await idAt(0)}"]`, { button: 2 });
  await app.session.click('//div[@role="menu"]//button[normalize-space(.)="Copy Full-Resolution…"]');
  await waitToast((t) => t === 'Drive offline — connect it to use full-res actions.', 'offline');

  const dir = tempDir();
  await pointer(`[data-asset-id="${await idAt(0)}"]`);
  await chord(CTRL, 'a');
  await waitFor(async () => (await selectedIds()).length === 4, { what: 'four selected' });
  await app.session.click(button('Export (4)…'));
  answerNextDialog(dir);
  await app.session.click('[data-export-kind="original"]');
  await waitToast((t) => t === 'Exported 0 files · 4 skipped (drive offline)', 'skipped');
});
