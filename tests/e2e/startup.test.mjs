// Start-up of the real desktop binary: the data folder and database of a first start,
// and the two refusals (no display, a database newer than the program).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { exitWithin, launchApp, startDisplay, startProcess, tempDir } from './harness.mjs';

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

const dataDir = (home) => path.join(home, '.local', 'share', 'com.morvane.tessary');
const userVersion = (db) => execFileSync('sqlite3', [db, 'PRAGMA user_version;']).toString().trim();

test('without a display the app says so in one line and exits non-zero', { timeout: 60000 }, async () => {
  const app = startProcess({ display, env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined } });
  const { code } = await exitWithin(app, 30000);
  assert.notEqual(code, 0);
  assert.match(app.stderr, /^tessary: cannot open display \(DISPLAY is not set\)\n$/);
});

test('a first start creates the data folder and a database at version 42', { timeout: 120000 }, async (t) => {
  const app = await launchApp({ display });
  t.after(() => app.stop());
  // The page draws after its first command (the stored theme) is answered, which happens
  // once setup has finished.
  await app.waitForText('nav');
  const db = path.join(dataDir(app.home), 'morvane-local.db');
  assert.ok(app.stderr.includes(`opening db at ${db}\n`), app.stderr);
  assert.equal(userVersion(db), '42');
});

test('a database newer than the program stops start-up', { timeout: 60000 }, async () => {
  const home = tempDir();
  fs.mkdirSync(dataDir(home), { recursive: true });
  const db = path.join(dataDir(home), 'morvane-local.db');
  execFileSync('sqlite3', [db, 'PRAGMA user_version = 43;']);

  const app = startProcess({ display, home });
  const { code } = await exitWithin(app, 30000);
  assert.notEqual(code, 0);
  assert.match(app.stderr, /^failed to open db/m);
  assert.equal(userVersion(db), '43', 'the newer database must be left as it was');
});
