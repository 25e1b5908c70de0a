// The desktop window end to end: the embedded page, the bridge in both directions, the
// menu accelerators and the quit protocol, in the real app under Xvfb.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { exitWithin, launchApp, sleep, startDisplay } from './harness.mjs';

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

  // The page's own call at load: the settings of a new database, shown in key order.
  await app.waitForText('#settings, #settings-error');
  assert.equal(await app.session.text('#settings-error'), null);
  assert.deepEqual(await app.texts('#settings tr > td:first-child'), [
    'auto_stamp_threshold',
    'candidate_noise_floor',
    'default_stamp_templates',
    'detect_status',
    'detection_quality_threshold',
    'inference_mode',
    'match_threshold',
    'min_bbox_pct_of_largest',
    'vps_api_key',
    'vps_base_url',
  ]);

  // Results and errors come back unchanged, each to its own caller.
  const answers = await Promise.all([
    app.invoke('set_pairmark_active', { active: false }),
    app.invoke('set_pairmark_active', { active: 'yes' }),
    app.invoke('No_such_command'),
  ]);
  assert.deepEqual(answers, [
    { ok: null },
    {
      error:
        'invalid args `active` for command `set_pairmark_active`: invalid type: string "yes", expected a boolean',
    },
    { error: 'Command No_such_command not found' },
  ]);

  // Menu accelerators reach the page as menu-event, in order.
  await app.key('ctrl+comma');
  await app.key('ctrl+alt+2');
  await app.key('ctrl+slash');
  await app.waitForText('#events', (text) => text.includes('help_open'));
  assert.deepEqual(await app.texts('#events li'), [
    'menu-event "open_settings"',
    'menu-event "view_library"',
    'menu-event "help_open"',
  ]);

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

  await app.requestClose();
  await app.waitForText('#events', (text) => text.includes('confirm-quit'));
  await app.key('ctrl+q');
  await app.waitForText('#events', (text) => text.split('confirm-quit').length === 3);
  await sleep(300);
  assert.deepEqual(await app.texts('#events li'), ['confirm-quit null', 'confirm-quit null']);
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
