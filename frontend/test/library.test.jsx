// The Library page's rules that the real app cannot make happen on demand: the selection
// table, the result texts, the menu's placement, and answers that arrive out of order
// (a page of an old search, a preview overtaken by the next one).
import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

// The application side of the bridge: every call waits until the test answers it.
const bridge = vi.hoisted(() => ({ calls: [] }));
vi.mock('../src/bridge.js', () => ({
  invokeCommand: (name, args) =>
    new Promise((resolve, reject) => bridge.calls.push({ name, args, resolve, reject })),
  openDialog: vi.fn(),
  saveDialog: vi.fn(),
  toAssetUrl: (p) => `asset://localhost/${encodeURIComponent(p)}`,
}));

import LibraryBrowser from '../src/library/LibraryBrowser.jsx';
import FormField from '../src/library/FormField.jsx';
import {
  clampMenu,
  clickSelection,
  exportOutcome,
  fileStem,
  formatCaptureDate,
  parseStringList,
  scopeKey,
} from '../src/library/libraryFormat.js';
import { ToastProvider } from '../src/toast/ToastProvider.jsx';
import ToastStack from '../src/toast/ToastStack.jsx';

const rows = [1, 2, 3, 4, 5].map((id) => ({ asset_id: id }));

describe('selection by click', () => {
  const cases = [
    ['plain click selects alone', { selection: [1, 2], anchor: 1 }, 3, {}, [3], 3],
    ['plain click on the only selected photo clears', { selection: [3], anchor: 3 }, 3, {}, [], null],
    ['Ctrl toggles in and moves the anchor', { selection: [1], anchor: 1 }, 4, { toggle: true }, [1, 4], 4],
    ['Ctrl toggles out', { selection: [1, 4], anchor: 1 }, 1, { toggle: true }, [4], 1],
    ['Shift adds the range backwards, anchor stays', { selection: [5], anchor: 4 }, 2, { shift: true }, [5, 2, 3, 4], 4],
    ['Shift never removes', { selection: [1, 2, 3], anchor: 1 }, 2, { shift: true }, [1, 2, 3], 1],
    ['Shift without anchor acts as a plain click', { selection: [], anchor: null }, 2, { shift: true }, [2], 2],
    ['Shift with a lost anchor and Ctrl toggles', { selection: [9], anchor: 9 }, 2, { shift: true, toggle: true }, [9, 2], 2],
    ['Shift with a lost anchor is a plain click', { selection: [9, 8], anchor: 9 }, 2, { shift: true }, [2], 2],
  ];
  test.each(cases)('%s', (_, before, id, mods, selection, anchor) => {
    expect(clickSelection(before, id, mods, rows)).toEqual({ selection, anchor });
  });
});

describe('texts and helpers', () => {
  test.each([
    ['preview', { files_exported: 1, assets_skipped: 0, errors: [] }, 'Exported 1 file', 'success'],
    ['original', { files_exported: 1200, assets_skipped: 3, errors: [] }, 'Exported 1,200 files · 3 skipped (drive offline)', 'success'],
    [
      'preview',
      { files_exported: 0, assets_skipped: 2, errors: ['a.jpg: denied', 'b.jpg: denied'] },
      'Exported 0 files · 2 skipped (no preview) · 2 failed — first: a.jpg: denied',
      'error',
    ],
  ])('export %s %j', (kind, result, message, type) => {
    expect(exportOutcome(kind, result)).toEqual({ message, type });
  });

  test('menu placement stays 8 px inside the window', () => {
    expect(clampMenu(100, 100, 200, 150, 1000, 800)).toEqual({ left: 100, top: 100 });
    expect(clampMenu(950, 780, 200, 150, 1000, 800)).toEqual({ left: 792, top: 642 });
    expect(clampMenu(2, 3, 200, 150, 150, 100)).toEqual({ left: 8, top: 8 });
  });

  test('stored lists, dates, stems and scope keys', () => {
    expect(parseStringList('["Ann", 3, "Bo"]')).toEqual(['Ann', 'Bo']);
    expect(parseStringList(null)).toEqual([]);
    expect(parseStringList('{"a":1}')).toEqual([]);
    expect(parseStringList('not json')).toEqual([]);
    expect(formatCaptureDate(0)).toBe('—');
    expect(formatCaptureDate(null)).toBe('—');
    expect(formatCaptureDate(1700000000)).toBe(new Date(1700000000 * 1000).toLocaleDateString());
    expect(fileStem('IMG_1.CR2')).toBe('IMG_1');
    expect(fileStem('a.b.jpg')).toBe('a.b');
    expect(fileStem('name.')).toBe('name.');
    expect(fileStem('noext')).toBe('noext');
    expect(fileStem(undefined)).toBe('photo');
    expect(scopeKey({ volumeId: null, folderVolumeId: 2, folder: '' })).toBe('f:2:');
    expect(scopeKey({ volumeId: 3, folderVolumeId: null, folder: null })).toBe('v:3');
    expect(scopeKey({ volumeId: null, folderVolumeId: null, folder: null })).toBe('');
  });

  test('FormField ties its label to the input and shows the error over the hint', () => {
    const ref = { current: null };
    const { container } = render(<FormField label="Name" name="who" error="Required" hint="ignored" ref={ref} />);
    const input = container.querySelector('input');
    expect(ref.current).toBe(input);
    expect(input.id).toBe('who');
    expect(container.querySelector('label').htmlFor).toBe('who');
    expect(input.className).toBe('mv-input border-danger');
    expect(container.textContent).toContain('Required');
    expect(container.textContent).not.toContain('ignored');
  });
});

// Two hundred cells take a while to draw in jsdom on a busy machine.
describe('answers out of order', { timeout: 60000 }, () => {
  beforeEach(() => {
    vi.useFakeTimers();
    bridge.calls.length = 0;
  });
  afterEach(() => vi.useRealTimers());

  const pending = (name) => bridge.calls.filter((c) => c.name === name && !c.done);
  const answer = async (call, value) => {
    call.done = true;
    await act(async () => call.resolve(value));
  };
  const page = (from, count) =>
    Array.from({ length: count }, (_, k) => ({ asset_id: from + k, filename: `p${from + k}.jpg`, volumes: [] }));
  const shownIds = (c) => Array.from(c.querySelectorAll('[data-asset-id]'), (e) => Number(e.dataset.assetId));

  function mount() {
    return render(
      <ToastProvider>
        <LibraryBrowser />
        <ToastStack />
      </ToastProvider>,
    );
  }

  test('the first query waits 200 ms; typing sends one query 200 ms after the last key', async () => {
    const { container } = mount();
    await act(async () => vi.advanceTimersByTime(199));
    expect(pending('catalog_list')).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    const [first] = pending('catalog_list');
    expect(first.args.filter).toEqual({ text: null, volume_id: null, folder_volume_id: null, folder: null, limit: 200, offset: 0 });
    await answer(first, page(1000, 200));
    expect(shownIds(container)).toHaveLength(200);

    const search = container.querySelector('input');
    await act(async () => fireEvent.change(search, { target: { value: 'a' } }));
    await act(async () => vi.advanceTimersByTime(150));
    await act(async () => fireEvent.change(search, { target: { value: 'an' } }));
    await act(async () => vi.advanceTimersByTime(199));
    expect(pending('catalog_list')).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    const queries = pending('catalog_list');
    expect(queries.map((q) => q.args.filter.text)).toEqual(['an']);
    await answer(queries[0], page(1, 3));
    expect(shownIds(container)).toEqual([1, 2, 3]);
  });

  test('a page that was running when the search changed never joins the new rows', async () => {
    const { container } = mount();
    await act(async () => vi.advanceTimersByTime(200));
    await answer(pending('catalog_list')[0], page(1000, 200));
    // Stepping in the overlay near the end asks for page 1.
    fireEvent.doubleClick(container.querySelector('[data-asset-id="1199"]'));
    await answer(pending('catalog_asset_detail')[0], { asset: { id: 1199 }, instances: [], preview_path: null });
    await act(async () => fireEvent.keyDown(window, { key: 'ArrowLeft' }));
    await act(async () => fireEvent.keyDown(window, { key: 'ArrowRight' }));
    const [slowPage] = pending('catalog_list');
    expect(slowPage.args.filter.offset).toBe(200);
    await act(async () => fireEvent.keyDown(window, { key: 'Escape' }));

    const search = container.querySelector('input');
    await act(async () => fireEvent.change(search, { target: { value: 'x' } }));
    await act(async () => vi.advanceTimersByTime(200));
    const fresh = pending('catalog_list').find((q) => q.args.filter.text === 'x');
    await answer(fresh, page(1, 2));
    await answer(slowPage, page(1200, 200));
    expect(shownIds(container)).toEqual([1, 2]);
  });

  test('fast stepping shows the photo asked for last, whatever order the answers come in', async () => {
    const { container } = mount();
    await act(async () => vi.advanceTimersByTime(200));
    await answer(pending('catalog_list')[0], page(1, 10));
    fireEvent.doubleClick(container.querySelector('[data-asset-id="1"]'));
    const detail = (id) => ({ asset: { id }, instances: [{ id, filename: `p${id}.jpg`, bytes: 1 }], preview_path: null });
    await answer(pending('catalog_asset_detail')[0], detail(1));
    await act(async () => fireEvent.keyDown(window, { key: 'ArrowRight' }));
    await act(async () => fireEvent.keyDown(window, { key: 'ArrowRight' }));
    const [toTwo, toThree] = pending('catalog_asset_detail');
    expect([toTwo.args.assetId, toThree.args.assetId]).toEqual([2, 3]);
    await answer(toThree, detail(3));
    await answer(toTwo, detail(2));
    expect(document.querySelector('[data-preview-title]').textContent).toBe('p3.jpg');
  });
});
