// The web UI's frame in the real app: routes and redirects, the top bar, the page's own
// shortcuts and the menu, the quit question, the theme across a restart, and screenshots
// of every page in both looks (build folder, screenshots/).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { exitWithin, launchApp, sleep, startDisplay, tempDir, waitFor } from './harness.mjs';

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

const ACTIVE_ITEM = 'nav a[aria-current="page"]';
const button = (label) => `//button[normalize-space()="${label}"]`;

async function waitForPath(app, expected) {
  return waitFor(async () => ((await app.path()) === expected ? expected : undefined), {
    what: `the path ${expected}`,
  });
}

const pageState = (app) =>
  app.session.execute(`return {
    path: location.pathname,
    entries: history.length,
    active: document.querySelector('nav a[aria-current="page"]')?.textContent ?? null,
    theme: document.documentElement.getAttribute('data-theme'),
  };`);

// Computed values of the stylesheet's components and tokens, on elements made for the
// purpose and removed again.
const styleProbe = (app) =>
  app.session.execute(`
    const make = (cls) => {
      const e = document.createElement('div');
      e.className = cls;
      document.body.appendChild(e);
      return e;
    };
    const btn = make('mv-btn mv-btn-primary');
    const card = make('mv-card');
    const veil = make('bg-dark/85');
    const root = getComputedStyle(document.documentElement);
    const out = {
      qdAccent: root.getPropertyValue('--qd-accent').trim(),
      scheme: root.colorScheme,
      button: [getComputedStyle(btn).backgroundColor, getComputedStyle(btn).color],
      cardPadding: getComputedStyle(card).padding,
      veil: getComputedStyle(veil).backgroundColor,
    };
    for (const e of [btn, card, veil]) e.remove();
    return out;`);

// The computed colours that show which look is on.
const colours = (app) =>
  app.session.execute(`
    const bg = (e) => e && getComputedStyle(e).backgroundColor;
    return {
      page: bg(document.querySelector('main').parentElement),
      bar: bg(document.querySelector('nav')),
      card: bg(document.querySelector('.mv-card')),
    };`);

test('routes, the top bar, shortcuts, menu items and the theme choice', { timeout: 200000 }, async (t) => {
  const home = tempDir();
  const app = await launchApp({ display, home });
  t.after(() => app.stop());

  // Loaded at "/", the page shows the catalog in the same history entry.
  await app.waitForText(ACTIVE_ITEM, (text) => text === 'Drives & Folders');
  assert.deepEqual(await pageState(app), {
    path: '/catalog',
    entries: 1,
    active: 'Drives & Folders',
    theme: 'light',
  });
  assert.deepEqual(await app.texts('nav a, nav button'), ['Library', 'Drives & Folders', 'Settings', 'Help']);
  assert.equal(await app.session.execute('return document.title;'), 'Morvane Local');
  const logo = await app.session.execute(`
    const img = document.querySelector('nav img');
    return { src: new URL(img.src).pathname, alt: img.alt, w: img.naturalWidth, drag: img.draggable };`);
  assert.match(logo.src, /^\/assets\/tessary-logo-[\w-]+\.png$/);
  assert.deepEqual([logo.alt, logo.w, logo.drag], ['', 256, false]);

  // A path no route knows lands on the catalog too, replacing its own entry.
  await app.session.execute("location.assign('/no/such/page');");
  await waitFor(async () => (await pageState(app)).entries === 2 || undefined, { what: 'the load' });
  await app.waitForText(ACTIVE_ITEM, (text) => text === 'Drives & Folders');
  assert.deepEqual(await pageState(app), {
    path: '/catalog',
    entries: 2,
    active: 'Drives & Folders',
    theme: 'light',
  });

  // The page's own shortcuts, and menu items through their accelerators.
  await app.key('ctrl+alt+2');
  await waitForPath(app, '/library');
  await app.waitForText(ACTIVE_ITEM, (text) => text === 'Library');
  await app.key('ctrl+alt+1');
  await waitForPath(app, '/catalog');
  await app.key('ctrl+comma');
  await waitForPath(app, '/settings');
  await app.waitForText(ACTIVE_ITEM, (text) => text === 'Settings');
  // With Shift held the digit shortcut is not the page's.
  await app.key('ctrl+alt+shift+1');
  await sleep(300);
  assert.equal(await app.path(), '/settings');
  // Each of these went through history: Back returns to the library.
  await app.session.execute('history.go(-2);');
  await waitForPath(app, '/library');

  // A nav item is a link; the bar around it is the window's drag region and must not
  // swallow the click.
  await app.session.click('//nav//a[normalize-space()="Settings"]');
  await waitForPath(app, '/settings');

  // Settings: the header, the three choices with System selected, About with the version.
  await app.waitForText('[data-version]', (text) => text === 'Version 0.1.1');
  assert.equal(await app.session.text('h1'), 'Settings');
  assert.equal(await app.session.text('header p'), 'Tessary — Your offline photo catalog');
  assert.deepEqual(
    await app.texts('[data-theme-choice]'),
    ['LightAlways light', 'DarkAlways dark', 'SystemMatch macOS'],
  );
  assert.deepEqual(await app.texts('[data-theme-choice][aria-pressed="true"]'), ['SystemMatch macOS']);
  assert.deepEqual(await app.invoke('settings_get', { key: 'theme' }), { ok: null });

  // The light look, page by page.
  assert.deepEqual(await colours(app), {
    page: 'rgb(232, 237, 243)',
    bar: 'rgb(13, 41, 71)',
    card: 'rgb(255, 255, 255)',
  });
  const lightStyles = await styleProbe(app);
  await app.screenshot('settings-light');
  for (const page of ['catalog', 'library']) {
    await app.session.click(`//nav//a[@href="/${page}"]`);
    await waitForPath(app, `/${page}`);
    await app.screenshot(`${page}-light`);
  }

  // Dark, chosen on Settings: at once, and stored.
  await app.session.click('//nav//a[@href="/settings"]');
  await waitForPath(app, '/settings');
  await app.session.click(button('DarkAlways dark'));
  await waitFor(async () => (await pageState(app)).theme === 'dark' || undefined, { what: 'the dark look' });
  assert.deepEqual(await app.texts('[data-theme-choice][aria-pressed="true"]'), ['DarkAlways dark']);
  assert.deepEqual(
    await waitFor(async () => {
      const answer = await app.invoke('settings_get', { key: 'theme' });
      return answer.ok === 'dark' ? answer : undefined;
    }, { what: 'the stored theme' }),
    { ok: 'dark' },
  );
  assert.deepEqual(await colours(app), {
    page: 'rgb(11, 18, 32)',
    bar: 'rgb(13, 41, 71)',
    card: 'rgb(30, 41, 59)',
  });
  const darkStyles = await styleProbe(app);
  assert.deepEqual(
    { light: lightStyles, dark: darkStyles },
    {
      light: {
        qdAccent: '#0d9488',
        scheme: 'light',
        button: ['rgb(13, 41, 71)', 'rgb(255, 255, 255)'],
        cardPadding: '20px',
        veil: lightStyles.veil,
      },
      dark: {
        qdAccent: '#0d9488',
        scheme: 'dark',
        button: ['rgb(20, 184, 166)', 'rgb(6, 35, 29)'],
        cardPadding: '20px',
        veil: lightStyles.veil,
      },
    },
  );
  // The backdrop is the dark token at 85 % in both looks.
  assert.match(lightStyles.veil, /0\.85\)$/);
  await app.screenshot('settings-dark');
  for (const page of ['catalog', 'library']) {
    await app.session.click(`//nav//a[@href="/${page}"]`);
    await waitForPath(app, `/${page}`);
    await app.screenshot(`${page}-dark`);
  }
  await app.stop();

  // The next start is dark from its first frame: the page draws only after applying it.
  const again = await launchApp({ display, home });
  t.after(() => again.stop());
  // Sampled until the page has drawn: no sample may show the page drawn in another look.
  for (let sample = 0; ; sample += 1) {
    const seen = await again.session.execute(`return {
      theme: document.documentElement.getAttribute('data-theme'),
      drawn: document.querySelector('nav') !== null,
    };`);
    if (seen.drawn) {
      assert.equal(seen.theme, 'dark');
      break;
    }
    assert.ok(sample < 300, 'the page never drew');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.equal((await colours(again)).page, 'rgb(11, 18, 32)');
});

test('the quit question: shown once, kept on a backdrop click, gone on Escape, Quit anyway ends the app', { timeout: 200000 }, async (t) => {
  const app = await launchApp({ display });
  t.after(() => app.stop());
  await app.waitForText('nav');
  assert.deepEqual(await app.invoke('set_pairmark_active', { active: true }), { ok: null });
  const dialogs = () => app.texts('[role="dialog"] #modal-title');

  // Closing the window and then choosing Quit: one question.
  await app.requestClose();
  await app.waitForText('#modal-title', (text) => text === 'Pairmark is still processing');
  await app.key('ctrl+q');
  await sleep(500);
  assert.deepEqual(await dialogs(), ['Pairmark is still processing']);
  assert.equal(
    await app.session.text('[role="dialog"] .overflow-y-auto'),
    "A Pairmark run is still going. Quit now and it won't finish — you'll need to run it again. Quit anyway?",
  );
  assert.deepEqual(await app.texts('[role="dialog"] .mv-btn'), ['Keep working', 'Quit anyway']);
  await app.screenshot('quit-confirm-light');

  // The darkened backdrop does nothing; Escape, Close and Keep working close it.
  await app.session.clickAt(20, 400);
  await sleep(300);
  assert.deepEqual(await dialogs(), ['Pairmark is still processing']);
  await app.key('Escape');
  await waitFor(async () => (await dialogs()).length === 0 || undefined, { what: 'Escape to close it' });
  for (const closer of ['//button[@aria-label="Close"]', button('Keep working')]) {
    await app.requestClose();
    await app.waitForText('#modal-title');
    await app.session.click(closer);
    await waitFor(async () => (await dialogs()).length === 0 || undefined, { what: `${closer} to close it` });
  }
  assert.ok(app.running(), 'the app keeps running after each answer');

  await app.key('ctrl+q');
  await app.waitForText('#modal-title');
  // The app ends inside the click, so the click itself may get no answer.
  await app.session.click(button('Quit anyway')).catch(() => {});
  assert.deepEqual(await exitWithin(app), { code: 0, signal: null });
});
