// Path and estimate arithmetic of the Catalog page and its dialogs.

// The folder's name for messages: the last non-empty piece between "/" and "\", or the
// whole path when it has none.
export function folderLabel(path) {
  const pieces = String(path).split(/[/\\]/).filter((p) => p !== '');
  return pieces.length ? pieces[pieces.length - 1] : path;
}

// What re-indexing a drive (`folder` empty or absent) or one of its folders catalogs:
// {root, label}, or null when the drive is offline or has no mount path.
export function reindexTarget(volume, folder) {
  if (!volume.is_online || !volume.mount_path) return null;
  if (folder) {
    const mount = volume.mount_path.endsWith('/') ? volume.mount_path.slice(0, -1) : volume.mount_path;
    return { root: `${mount}/${folder}`, label: folder };
  }
  return { root: volume.mount_path, label: volume.label };
}

// Which drives are there and online, in a form that changes exactly when that does.
export function onlineSignature(volumes) {
  return volumes.map((v) => `${v.id}:${v.is_online ? 1 : 0}`).join(',');
}

const QUALITY_FACTOR = { 75: 0.85, 80: 1, 85: 1.3 };
const qualityFactor = (q) => QUALITY_FACTOR[Number(q)] ?? 1;

// The disk space of an estimate's previews and thumbnails for every photo, rescaled from
// the size and quality it was sampled at to the chosen ones (texts or numbers).
export function scaledEstimate(estimate, size, quality) {
  if (!estimate) return 0;
  const sizeRatio = (parseInt(size, 10) / estimate.preview_dim) ** 2;
  const qualityRatio = qualityFactor(quality) / qualityFactor(estimate.preview_quality);
  const perPhoto = estimate.avg_preview_bytes * sizeRatio * qualityRatio + estimate.avg_thumb_bytes;
  return Math.round(perPhoto * estimate.groups);
}
