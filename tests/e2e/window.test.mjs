// The desktop window end to end: the embedded page, the bridge in both directions, the
// menu accelerators and the quit protocol, in the real app under Xvfb.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { exitWithin, launchApp, sleep, startDisplay, waitFor } from './harness.mjs';

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

async function launch(t) {
  const app = await launchApp({ display });
  t.after(() => app.stop());
  return app;
}

test('the page talks to the application through the bridge', { timeout: 120000 }, async (t) => {
  const app = await launch(t);
  await app.waitForText('nav');

  // Results and errors come back unchanged, each to its own caller.
  assert.deepEqual(await app.invoke('settings_set', { key: 'e2e_probe', value: 'a "b" c' }), { ok: null });
  const answers = await Promise.all([
    app.invoke('settings_get', { key: 'e2e_probe' }),
    app.invoke('set_pairmark_active', { active: 'yes' }),
    app.invoke('No_such_command'),
  ]);
  assert.deepEqual(answers, [
    { ok: 'a "b" c' },
    {
      error:
        'invalid args `active` for command `set_pairmark_active`: invalid type: string "yes", expected a boolean',
    },
    { error: 'Command No_such_command not found' },
  ]);

  // Menu accelerators reach the page as menu-event, in order.
  const seen = [];
  await app.session.execute(`
    window.__menuEvents = [];
    document.addEventListener('tessary:event', (e) => {
      const msg = JSON.parse(e.detail);
      if (msg.event === 'menu-event') window.__menuEvents.push(msg.payload);
    });`);
  await app.key('ctrl+comma');
  await app.key('ctrl+alt+2');
  await app.key('ctrl+slash');
  seen.push(
    ...(await waitFor(
      async () => {
        const list = await app.session.execute('return window.__menuEvents;');
        return list.length >= 3 ? list : undefined;
      },
      { what: 'three menu events' },
    )),
  );
  assert.deepEqual(seen, ['open_settings', 'view_library', 'help_open']);

  // The page runs under the content-security policy sent with it: no inline script.
  const inlineRan = await app.session.execute(`
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.head.appendChild(s);
    return window.__inlineRan === true;`);
  assert.equal(inlineRan, false);

  // The web view fills the configured inner width.
  assert.equal(await app.session.execute('return window.innerWidth;'), 1280);
});

test('Ctrl+Q ends the application at once with status 0', { timeout: 120000 }, async (t) => {
  const app = await launch(t);
  await app.key('ctrl+q');
  assert.deepEqual(await exitWithin(app), { code: 0, signal: null });
});

test('while a matching run is active, quit and close ask the page first', { timeout: 120000 }, async (t) => {
  const app = await launch(t);
  assert.deepEqual(await app.invoke('set_pairmark_active', { active: true }), { ok: null });
  await app.session.execute(`
    window.__confirms = 0;
    document.addEventListener('tessary:event', (e) => {
      if (JSON.parse(e.detail).event === 'confirm-quit') window.__confirms += 1;
    });`);

  await app.requestClose();
  await app.key('ctrl+q');
  await waitFor(async () => (await app.session.execute('return window.__confirms;')) === 2, {
    what: 'two confirm-quit events',
  });
  await sleep(300);
  assert.ok(app.running(), 'the app must keep running');
  assert.ok(await app.windowId(), 'the window must stay open');

  await app.send('force_quit');
  assert.deepEqual(await exitWithin(app), { code: 0, signal: null });
});

test('with no run active, closing the window ends the application normally', { timeout: 120000 }, async (t) => {
  const app = await launch(t);
  await app.invoke('set_pairmark_active', { active: true });
  assert.deepEqual(await app.invoke('set_pairmark_active', { active: false }), { ok: null });
  await app.requestClose();
  assert.deepEqual(await exitWithin(app), { code: 0, signal: null });
});
