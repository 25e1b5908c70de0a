// The Catalog page's arithmetic: byte sizes, folder labels, re-index roots, the online
// signature, the rescaled estimate, and the texts that report a catalog task.
import { describe, expect, test } from 'vitest';
import { formatBytes } from '../src/format.js';
import { ingestToast, progressView, regenerateToast } from '../src/catalog/messages.js';
import { folderLabel, onlineSignature, reindexTarget, scaledEstimate } from '../src/catalog/paths.js';

test.each([
  [0, '0 KB'],
  [511, '0 KB'],
  [1536, '2 KB'],
  [1048575, '1024 KB'],
  [1048576, '1.0 MB'],
  [1024 ** 3 - 1, '1024.0 MB'],
  [1024 ** 3, '1.0 GB'],
  [1210000000, '1.1 GB'],
])('formatBytes(%s) = %s', (n, text) => {
  expect(formatBytes(n)).toBe(text);
});

test.each([
  ['/Volumes/Shoot/Games/', 'Games'],
  ['/home/ann/Photos', 'Photos'],
  ['C:\\Shoots\\Derby', 'Derby'],
  ['/', '/'],
  ['', ''],
])('folderLabel(%j) = %j', (path, label) => {
  expect(folderLabel(path)).toBe(label);
});

describe('re-index target', () => {
  const card = { id: 1, label: 'Card', mount_path: '/Volumes/Card/', is_online: true };
  test.each([
    [card, 'DCIM/100', { root: '/Volumes/Card/DCIM/100', label: 'DCIM/100' }],
    [{ ...card, mount_path: '/Volumes/Card' }, 'DCIM', { root: '/Volumes/Card/DCIM', label: 'DCIM' }],
    [card, '', { root: '/Volumes/Card/', label: 'Card' }],
    [card, null, { root: '/Volumes/Card/', label: 'Card' }],
    [{ ...card, is_online: false }, 'DCIM', null],
    [{ ...card, mount_path: null }, null, null],
  ])('%j + %j', (volume, folder, target) => {
    expect(reindexTarget(volume, folder)).toEqual(target);
  });
});

test('the online signature changes only with the drives and their state', () => {
  const a = [
    { id: 1, is_online: true, label: 'A' },
    { id: 2, is_online: false, label: 'B' },
  ];
  expect(onlineSignature(a)).toBe('1:1,2:0');
  expect(onlineSignature(a.map((v) => ({ ...v, label: 'renamed' })))).toBe('1:1,2:0');
  expect(onlineSignature([])).toBe('');
});

describe('scaled estimate', () => {
  const est = { preview_dim: 2048, preview_quality: 80, avg_preview_bytes: 400000, avg_thumb_bytes: 40000, groups: 1000 };
  test.each([
    ['2048', '80', 440000000],
    ['3072', '85', 1210000000],
    ['1024', '75', Math.round((400000 * 0.25 * 0.85 + 40000) * 1000)],
    // A quality that is not a chip counts as q80.
    ['2048', '90', 440000000],
  ])('at %spx q%s', (size, quality, bytes) => {
    expect(scaledEstimate(est, size, quality)).toBe(bytes);
  });
  test('sampled at q85 and shown at q85 the preview is not rescaled', () => {
    expect(scaledEstimate({ ...est, preview_quality: 85, groups: 3 }, '2048', '85')).toBe(3 * 440000);
  });
  test('no estimate is 0', () => {
    expect(scaledEstimate(null, '2048', '80')).toBe(0);
  });
});

describe('end of an ingest', () => {
  const base = {
    volume_label: 'Shoot',
    new_assets: 1234,
    existing_assets: 0,
    skipped_unchanged: 0,
    cancelled: false,
    derivative_errors: [],
    hash_errors: [],
  };
  test.each([
    ['plain', {}, 'Cataloged Shoot: 1234 new, 0 already known', 'success'],
    [
      'errors without skips',
      { derivative_errors: ['a', 'b', 'c'], hash_errors: ['d', 'e'] },
      'Cataloged Shoot: 1234 new, 0 already known · 5 file errors',
      'info',
    ],
    [
      'fast-skipped, grouped',
      { skipped_unchanged: 2500, existing_assets: 2500 },
      'Cataloged Shoot: 1234 new, 2500 already known · 2,500 unchanged (fast-skipped)',
      'success',
    ],
    [
      'cancelled',
      { cancelled: true, new_assets: 3 },
      'Catalog ingest cancelled · Games — kept 3 new, 0 already known',
      'info',
    ],
  ])('%s', (_, change, message, type) => {
    expect(ingestToast({ ...base, ...change }, 'Games')).toEqual({ message, type });
  });
});

describe('end of a regeneration', () => {
  const base = { regenerated: 1234, skipped_current: 0, skipped_offline: 0, errors: 0, cancelled: false, preview_dim: 2560, preview_quality: 85 };
  test.each([
    ['plain', {}, 'Regenerated 1,234 previews at 2560px q85', 'success'],
    [
      'skips and errors',
      { skipped_current: 1500, skipped_offline: 2, errors: 1001 },
      'Regenerated 1,234 previews at 2560px q85 · 1,500 already at these settings · 2 on unplugged drives · 1001 errors',
      'info',
    ],
    ['cancelled', { cancelled: true, regenerated: 7 }, 'Regenerate cancelled — 7 done', 'success'],
  ])('%s', (_, change, message, type) => {
    expect(regenerateToast({ ...base, ...change })).toEqual({ message, type });
  });
});

test.each([
  [null, { label: 'Starting…', count: null, percent: 3 }],
  [{ phase: 'scan', done: 0, total: 0, current: '/x' }, { label: 'Scanning…', count: null, percent: 3 }],
  [{ phase: 'metadata', done: 400, total: 1200, current: '' }, { label: 'Cataloging ', count: '400 / 1,200', percent: 33 }],
  [{ phase: 'ingest', done: 10, total: 15, current: 'a.jpg' }, { label: 'Cataloging a.jpg', count: '10 / 15', percent: 67 }],
  [{ phase: 'done', done: 15, total: 15, current: '' }, { label: 'Cataloging ', count: '15 / 15', percent: 100 }],
  [{ phase: 'regenerate', done: 25, total: 100, current: '' }, { label: 'Regenerating previews…', count: '25 / 100', percent: 25 }],
])('progress card for %j', (progress, view) => {
  expect(progressView(progress)).toEqual(view);
});
