// Numbers as the pages write them.

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

// A byte count in GB or MB with one decimal, else in whole KB: 1536 -> "2 KB".
export function formatBytes(n) {
  const bytes = Number(n) || 0;
  if (bytes >= GB) return `${(bytes / GB).toFixed(1)} GB`;
  if (bytes >= MB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${Math.round(bytes / KB)} KB`;
}

// A count with the user's locale digit grouping (1,234 in English).
export function formatCount(n) {
  return (Number(n) || 0).toLocaleString();
}

// "s" for any count other than one.
export function plural(n) {
  return Number(n) === 1 ? '' : 's';
}
