// Start-up of the real desktop binary: its data folder, and its refusals.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { exitWithin, startDisplay, startProcess, waitFor } from './harness.mjs';

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

const dataDir = (home) => path.join(home, '.local', 'share', 'com.morvane.tessary');

test('without a display the app says so in one line and exits non-zero', { timeout: 60000 }, async () => {
  const app = startProcess({ display, env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined } });
  const { code } = await exitWithin(app, 30000);
  assert.notEqual(code, 0);
  assert.match(app.stderr, /^tessary: cannot open display \(DISPLAY is not set\)\n$/);
});

test('a first start creates the data folder below HOME', { timeout: 60000 }, async (t) => {
  const app = startProcess({ display });
  t.after(() => app.stop());
  await waitFor(() => fs.existsSync(dataDir(app.home)), { what: 'the data folder' });
});
