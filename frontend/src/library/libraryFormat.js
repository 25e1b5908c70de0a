// Small pure helpers of the Library page: dates, stored JSON lists, scope keys, the
// context menu's placement and the texts of the export and removal results.

// A capture time in Unix seconds as the local date in the user's locale; absent or 0
// gives "—".
export function formatCaptureDate(seconds) {
  if (!seconds) return '—';
  return new Date(seconds * 1000).toLocaleDateString();
}

// The texts of a stored JSON array ("[\"Ann\",\"Bo\"]"); anything else gives [].
export function parseStringList(text) {
  let value;
  try {
    value = JSON.parse(text ?? '[]');
  } catch {
    return [];
  }
  return Array.isArray(value) ? value.filter((v) => typeof v === 'string') : [];
}

export const grouped = (n) => Number(n).toLocaleString();

// "s" unless exactly one.
export const plural = (n) => (n === 1 ? '' : 's');

export const ALL_SCOPE = { volumeId: null, folderVolumeId: null, folder: null, label: 'All cataloged photos' };

// The key that decides whether the browser starts afresh.
export function scopeKey(scope) {
  if (scope.folderVolumeId != null && scope.folder != null) return `f:${scope.folderVolumeId}:${scope.folder}`;
  if (scope.volumeId != null) return `v:${scope.volumeId}`;
  return '';
}

export const isAllScope = (scope) => scope.volumeId == null && scope.folderVolumeId == null;

// Where a menu of `width` x `height` opened at (x, y) goes so that it stays 8 pixels
// inside a window of `winWidth` x `winHeight`.
export function clampMenu(x, y, width, height, winWidth, winHeight) {
  return {
    left: Math.max(8, Math.min(x, winWidth - width - 8)),
    top: Math.max(8, Math.min(y, winHeight - height - 8)),
  };
}

// A file name without its last extension (a final "." and at least one character other
// than "."), or "photo" when there is no name.
export function fileStem(filename) {
  if (!filename) return 'photo';
  return filename.replace(/\.[^.]+$/, '');
}

// The toast after an export: the text and its type.
export function exportOutcome(kind, result) {
  const exported = result.files_exported;
  const parts = [`Exported ${grouped(exported)} file${plural(exported)}`];
  if (result.assets_skipped > 0) {
    const why = kind === 'original' ? 'drive offline' : 'no preview';
    parts.push(`${grouped(result.assets_skipped)} skipped (${why})`);
  }
  const errors = result.errors ?? [];
  if (errors.length > 0) parts.push(`${errors.length} failed — first: ${errors[0]}`);
  return { message: parts.join(' · '), type: errors.length > 0 ? 'error' : 'success' };
}

export function removalMessage(removed) {
  return `Removed ${grouped(removed)} photo${plural(removed)} from the catalog — originals untouched.`;
}

// The selection after a click on `id` with the given modifier keys. `selection` is an
// array in insertion order; `rows` the loaded rows in grid order.
export function clickSelection({ selection, anchor }, id, { shift = false, toggle = false }, rows) {
  const position = (assetId) => rows.findIndex((r) => r.asset_id === assetId);
  if (shift && anchor != null) {
    const from = position(anchor);
    const to = position(id);
    if (from >= 0 && to >= 0) {
      const next = [...selection];
      const seen = new Set(selection);
      for (let i = Math.min(from, to); i <= Math.max(from, to); i++) {
        const rowId = rows[i].asset_id;
        if (!seen.has(rowId)) {
          seen.add(rowId);
          next.push(rowId);
        }
      }
      return { selection: next, anchor };
    }
  }
  if (toggle) {
    const next = selection.includes(id) ? selection.filter((s) => s !== id) : [...selection, id];
    return { selection: next, anchor: id };
  }
  if (selection.length === 1 && selection[0] === id) return { selection: [], anchor: null };
  return { selection: [id], anchor: id };
}

// The drives' online signature of a catalog_volumes answer.
export function driveSignature(volumes) {
  return volumes.map((v) => `${v.id}:${v.is_online ? 1 : 0}`).join(',');
}
