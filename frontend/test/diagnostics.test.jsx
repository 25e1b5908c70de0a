// The diagnostic report's text, the runtime log's bound, the probes' time-out and clean-up,
// and copying the report with its fallback.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, test, vi } from 'vitest';

vi.mock('../src/bridge.js', () => ({
  invokeCommand: vi.fn(() => new Promise(() => {})),
  toAssetUrl: (p) => `asset://localhost/${encodeURIComponent(p)}`,
}));

import { invokeCommand } from '../src/bridge.js';
import DiagnosticsPage from '../src/diagnostics/DiagnosticsPage.jsx';
import { assetImageProbe, cssProbe } from '../src/diagnostics/probes.js';
import { assembleReport } from '../src/diagnostics/report.js';
import { logRuntimeEvent, readRuntimeLog } from '../src/diagnostics/runtimeLog.js';

afterEach(() => vi.useRealTimers());

const APP_REPORT = {
  app_version: '0.1.1',
  build_profile: 'debug',
  macos_version: 'Debian GNU/Linux 12',
  arch: 'x86_64',
  identifier: 'com.morvane.tessary',
  home: '/home/pat',
  cache_dir: '/home/pat/cache/browse-thumbs',
  cache_exists: true,
  cache_count: 2,
  cache_bytes: 5120,
  sample_thumb: '/home/pat/cache/browse-thumbs/a b.jpg',
  exiftool_path: '/usr/bin/exiftool',
  exiftool_exists: true,
  exiftool_ver: '12.57',
  engine_available: false,
  engine_coreml: false,
  engine_recognizer: '(unavailable)',
  engine_init_error: null,
  engine_selftest: '(engine unavailable — see init error)',
  db_writable: true,
  db_error: null,
  subjects_count: 0,
  categories_count: 0,
};

function probes({ report = APP_REPORT, log = [], ...rest } = {}) {
  return {
    invoke: vi.fn(async () => (report instanceof Error ? Promise.reject(report.message) : report)),
    imageProbe: vi.fn(async () => 'LOADED 320x240 — asset:// renders OK'),
    fetchProbe: vi.fn(async () => 'status 200 OK, content-type image/jpeg'),
    cssProbe: () => ['css line'],
    readLog: () => log,
    ...rest,
  };
}

const after = (text, heading) => {
  const lines = text.split('\n');
  return lines.slice(lines.indexOf(heading) + 1);
};

describe('report', () => {
  test('the application section, line by line, with the asset probes in turn', async () => {
    const p = probes();
    const text = await assembleReport(p);
    const lines = text.split('\n');
    expect(lines[0]).toBe('=== Tessary — Diagnostic Report ===');
    expect(lines[1]).toMatch(/^Generated: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(lines[2]).toBe(`User agent: ${navigator.userAgent}`);
    expect(lines.slice(3, 6)).toEqual([`Origin: ${location.origin}`, 'Secure context: false', '']);
    const url = 'asset://localhost/%2Fhome%2Fpat%2Fcache%2Fbrowse-thumbs%2Fa%20b.jpg';
    expect(lines.slice(6, 37)).toEqual([
      '--- Environment ---',
      'App version: 0.1.1',
      'Build: debug',
      'macOS: Debian GNU/Linux 12 (x86_64)',
      'Identifier: com.morvane.tessary',
      'HOME: /home/pat',
      'Thumbnail cache dir: /home/pat/cache/browse-thumbs',
      '  exists: true   files: 2   bytes: 5120',
      'exiftool: /usr/bin/exiftool   exists: true',
      'exiftool exec: 12.57',
      '',
      '--- Face engine (Pairmark) ---',
      'Available: false   CoreML: false',
      'Recognizer: (unavailable)',
      'Self-test: (engine unavailable — see init error)',
      '',
      '--- Database ---',
      'Writable: true',
      'Subjects: 0   Categories: 0',
      '',
      '--- asset:// self-test (the key test) ---',
      'Sample cached thumb: /home/pat/cache/browse-thumbs/a b.jpg',
      `toAssetUrl URL: ${url}`,
      '<img> load: LOADED 320x240 — asset:// renders OK',
      'fetch(): status 200 OK, content-type image/jpeg',
      '',
      '--- CSS sanity probe ---',
      'css line',
      '',
      '--- Errors / warnings (most important) ---',
      '(none captured)',
    ]);
    expect(p.invoke).toHaveBeenCalledWith('diagnostics_report', {});
    expect(p.imageProbe).toHaveBeenCalledWith(url);
    expect(p.fetchProbe).toHaveBeenCalledWith(url);
    // Nothing logged: the end of the report.
    expect(lines.slice(37)).toEqual([
      '',
      '--- Runtime log ---',
      'event counts: (none)',
      '(no non-thumbnail events — reproduce the issue, then reopen this report)',
    ]);
    expect(text.endsWith('\n')).toBe(false);
  });

  test.each([
    [{ engine_init_error: 'no models', db_error: 'disk I/O error' }, ['Init note/error: no models', 'DB error: disk I/O error']],
    [{ engine_init_error: '', db_error: '' }, []],
    [{ engine_init_error: null, db_error: null }, []],
  ])('optional lines for %j', async (change, expected) => {
    const text = await assembleReport(probes({ report: { ...APP_REPORT, ...change } }));
    expect(text.split('\n').filter((l) => /^(Init note\/error|DB error):/.test(l))).toEqual(expected);
  });

  test('a failed application report keeps the lines before it and goes on', async () => {
    const text = await assembleReport(probes({ report: new Error('Command diagnostics_report not found') }));
    expect(after(text, 'Secure context: false')).toEqual([
      '',
      'diagnostics_report FAILED: Command diagnostics_report not found',
      '',
      '--- CSS sanity probe ---',
      'css line',
      '',
      '--- Errors / warnings (most important) ---',
      '(none captured)',
      '',
      '--- Runtime log ---',
      'event counts: (none)',
      '(no non-thumbnail events — reproduce the issue, then reopen this report)',
    ]);
  });

  test('without a sample thumbnail no probe runs; a throwing stylesheet probe is one line', async () => {
    const p = probes({
      report: { ...APP_REPORT, sample_thumb: null },
      cssProbe: () => {
        throw new Error('no body');
      },
    });
    const text = await assembleReport(p);
    expect(after(text, '--- asset:// self-test (the key test) ---').slice(0, 5)).toEqual([
      'No cached thumbnail available to test — browse a folder first, then reopen this report.',
      '',
      '--- CSS sanity probe ---',
      'cssProbe FAILED: Error: no body',
      '',
    ]);
    expect(p.imageProbe).not.toHaveBeenCalled();
    expect(p.fetchProbe).not.toHaveBeenCalled();
  });

  test('important entries in full, counts by first appearance, a tail of 80 without thumbnail chatter', async () => {
    const log = [];
    const at = Date.UTC(2026, 0, 1, 12, 0, 0);
    log.push({ t: at, cat: 'thumb', msg: 'decoded a.jpg' });
    for (let n = 1; n <= 90; n++) log.push({ t: at + n, cat: n % 3 ? 'js-error' : 'info', msg: `e${n}` });
    log.push({ t: at, cat: 'warn', msg: 'slow' }, { t: at, cat: 'geo*', msg: 'g' }, { t: at, cat: 'img', msg: 'i' });
    const text = await assembleReport(probes({ log }));
    const important = after(text, '--- Errors / warnings (most important) ---');
    const stamp = new Date(at).toLocaleTimeString();
    expect(important[0]).toBe(`${new Date(at + 1).toLocaleTimeString()} [js-error] e1`);
    expect(important.indexOf('')).toBe(61);
    expect(important[60]).toBe(`${stamp} [warn] slow`);
    const runtime = after(text, '--- Runtime log ---');
    expect(runtime[0]).toBe('event counts: thumb=1  js-error=60  info=30  warn=1  geo*=1  img=1');
    expect(runtime).toHaveLength(81);
    expect(runtime[1]).toMatch(/ \[info\] e12$/);
    expect(runtime[80]).toBe(`${stamp} [warn] slow`);
    expect(runtime.some((l) => /\[(thumb|img|geo\*)\]/.test(l))).toBe(false);
  });
});

describe('runtime log', () => {
  test('900 records keep the newest 800, oldest first, and a read is a copy', () => {
    for (let n = 1; n <= 900; n++) logRuntimeEvent('error', `n${n}`);
    const log = readRuntimeLog();
    expect(log).toHaveLength(800);
    expect([log[0].msg, log[799].msg]).toEqual(['n101', 'n900']);
    log[0].msg = 'changed';
    log.length = 0;
    expect(readRuntimeLog()[0].msg).toBe('n101');
  });
});

describe('probes', () => {
  test('an image that never answers gives up after 5 s; a later answer changes nothing', async () => {
    vi.useFakeTimers();
    const images = [];
    const RealImage = window.Image;
    window.Image = class {
      constructor() {
        images.push(this);
      }
    };
    try {
      const result = assetImageProbe('asset://localhost/x');
      expect(images[0].src).toBe('asset://localhost/x');
      expect(typeof images[0].onload).toBe('function');
      await vi.advanceTimersByTimeAsync(4999);
      let settled = false;
      result.then(() => (settled = true));
      await Promise.resolve();
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      images[0].naturalWidth = 1;
      images[0].onload();
      expect(await result).toBe('TIMEOUT (5s) — asset:// never resolved');
    } finally {
      window.Image = RealImage;
    }
  });

  test('the stylesheet probe removes its box, also when reading styles fails', () => {
    const before = document.body.childElementCount;
    const lines = cssProbe();
    expect(lines[0]).toMatch(/^stylesheets loaded: \d+$/);
    expect(lines[1]).toMatch(/^devicePixelRatio: \S+ {3}viewport: \d+x\d+$/);
    expect(lines.slice(2).map((l) => l.split(' -> ')[0])).toEqual([
      'probe in 200px box: w-full',
      'aspect-[4/3]',
      'grid',
      'bg-surface-2',
    ]);
    const failing = { ...window, getComputedStyle: () => { throw new Error('no style'); } };
    expect(() => cssProbe(document, failing)).toThrow('no style');
    expect(document.body.childElementCount).toBe(before);
  });
});

describe('Copy report', () => {
  async function openPage() {
    invokeCommand.mockImplementation(() => Promise.resolve({ ...APP_REPORT, sample_thumb: null }));
    render(<DiagnosticsPage />);
    await act(async () => {});
    return document.getElementById('diagnostics-report').textContent;
  }

  test('through the clipboard; the label comes back 2 s after the first press', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const report = await openPage();
    expect(report).toMatch(/^=== Tessary — Diagnostic Report ===/);
    vi.useFakeTimers();
    const button = screen.getByRole('button');
    await act(async () => fireEvent.click(button));
    expect(writeText).toHaveBeenCalledWith(report);
    expect(button.textContent).toBe('Copied!');
    await act(async () => vi.advanceTimersByTime(1500));
    await act(async () => fireEvent.click(button));
    await act(async () => vi.advanceTimersByTime(500));
    expect(button.textContent).toBe('Copy report');
    await act(async () => vi.advanceTimersByTime(1500));
    expect(button.textContent).toBe('Copy report');
    delete navigator.clipboard;
  });

  test.each([
    ['missing', undefined],
    ['refusing', { writeText: () => Promise.reject(new Error('NotAllowedError')) }],
  ])('with the clipboard %s, the copy command copies a selected text area', async (_, clipboard) => {
    Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true });
    const report = await openPage();
    const copied = [];
    document.execCommand = vi.fn((command) => {
      const area = document.querySelector('textarea');
      copied.push([command, area?.value, area && area.selectionEnd - area.selectionStart]);
      throw new Error('not supported here');
    });
    await act(async () => fireEvent.click(screen.getByRole('button')));
    expect(copied).toEqual([['copy', report, report.length]]);
    expect(document.querySelector('textarea')).toBeNull();
    expect(screen.getByRole('button').textContent).toBe('Copied!');
    delete navigator.clipboard;
    delete document.execCommand;
  });

  test('a copy while the report is still gathered copies the placeholder', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    invokeCommand.mockImplementation(() => new Promise(() => {}));
    render(<DiagnosticsPage />);
    await act(async () => fireEvent.click(screen.getByRole('button')));
    expect(writeText).toHaveBeenCalledWith('Gathering diagnostics…');
    delete navigator.clipboard;
  });
});
