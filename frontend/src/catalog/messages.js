// The texts that report a catalog task: the toasts at its end and the progress card's
// label, count and bar.
import { formatCount } from '../format.js';

export const INGEST_BUSY = 'A catalog ingest is already running — watch the tasks tray.';
export const TASK_BUSY = 'A catalog task is already running — watch the tasks tray.';

// The toast for a finished `catalog_ingest` result `r` of the folder labelled `label`.
export function ingestToast(r, label) {
  const errors = (r.derivative_errors?.length ?? 0) + (r.hash_errors?.length ?? 0);
  let summary = `${r.new_assets} new, ${r.existing_assets} already known`;
  if (r.skipped_unchanged > 0) summary += ` · ${formatCount(r.skipped_unchanged)} unchanged (fast-skipped)`;
  if (errors > 0) summary += ` · ${errors} file errors`;
  if (r.cancelled) return { message: `Catalog ingest cancelled · ${label} — kept ${summary}`, type: 'info' };
  return {
    message: `Cataloged ${r.volume_label}: ${summary}`,
    type: errors > 0 ? 'info' : 'success',
  };
}

// The toast for a finished `catalog_regenerate_previews` result `r`.
export function regenerateToast(r) {
  let message = r.cancelled
    ? `Regenerate cancelled — ${formatCount(r.regenerated)} done`
    : `Regenerated ${formatCount(r.regenerated)} previews at ${r.preview_dim}px q${r.preview_quality}`;
  if (r.skipped_current > 0) message += ` · ${formatCount(r.skipped_current)} already at these settings`;
  if (r.skipped_offline > 0) message += ` · ${formatCount(r.skipped_offline)} on unplugged drives`;
  if (r.errors > 0) message += ` · ${r.errors} errors`;
  return { message, type: r.errors > 0 ? 'info' : 'success' };
}

// What the progress card shows for the last progress event (null before the first):
// its label, the "done / total" count (null without a total) and the bar's width in %.
export function progressView(progress) {
  if (!progress) return { label: 'Starting…', count: null, percent: 3 };
  const { phase, done = 0, total = 0, current = '' } = progress;
  let label = `Cataloging ${current ?? ''}`;
  if (phase === 'scan') label = 'Scanning…';
  else if (phase === 'regenerate') label = 'Regenerating previews…';
  if (!(total > 0)) return { label, count: null, percent: 3 };
  return {
    label,
    count: `${formatCount(done)} / ${formatCount(total)}`,
    percent: Math.round((done / total) * 100),
  };
}
