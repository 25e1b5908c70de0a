import { invokeCommand, toAssetUrl } from '../bridge.js';
import { assetFetchProbe, assetImageProbe, cssProbe } from './probes.js';
import { readRuntimeLog } from './runtimeLog.js';

// The plain-text diagnostic report a user sends to support. It is aimed above all at
// thumbnails that do not render: the asset scheme gets a real load and a real fetch.

const IMPORTANT = new Set(['error', 'js-error', 'warn']);
// Thumbnail and geometry chatter stays out of the log tail.
const NOISY = new Set(['geo', 'geo*', 'thumb', 'img']);
export const LOG_TAIL = 80;

const line = (entry) => `${new Date(entry.t).toLocaleTimeString()} [${entry.cat}] ${entry.msg}`;
const filled = (value) => typeof value === 'string' && value !== '';

async function applicationSection(out, probes) {
  const r = await probes.invoke('diagnostics_report', {});
  out.push(
    '--- Environment ---',
    `App version: ${r.app_version}`,
    `Build: ${r.build_profile}`,
    `macOS: ${r.macos_version} (${r.arch})`,
    `Identifier: ${r.identifier}`,
    `HOME: ${r.home}`,
    `Thumbnail cache dir: ${r.cache_dir}`,
    `  exists: ${r.cache_exists}   files: ${r.cache_count}   bytes: ${r.cache_bytes}`,
    `exiftool: ${r.exiftool_path}   exists: ${r.exiftool_exists}`,
    `exiftool exec: ${r.exiftool_ver}`,
    '',
    '--- Face engine (Pairmark) ---',
    `Available: ${r.engine_available}   CoreML: ${r.engine_coreml}`,
    `Recognizer: ${r.engine_recognizer}`,
  );
  if (filled(r.engine_init_error)) out.push(`Init note/error: ${r.engine_init_error}`);
  out.push(`Self-test: ${r.engine_selftest}`, '', '--- Database ---', `Writable: ${r.db_writable}`);
  if (filled(r.db_error)) out.push(`DB error: ${r.db_error}`);
  out.push(
    `Subjects: ${r.subjects_count}   Categories: ${r.categories_count}`,
    '',
    '--- asset:// self-test (the key test) ---',
  );
  if (filled(r.sample_thumb)) {
    const url = probes.toAssetUrl(r.sample_thumb);
    out.push(`Sample cached thumb: ${r.sample_thumb}`, `toAssetUrl URL: ${url}`);
    out.push(`<img> load: ${await probes.imageProbe(url)}`);
    out.push(`fetch(): ${await probes.fetchProbe(url)}`);
  } else {
    out.push('No cached thumbnail available to test — browse a folder first, then reopen this report.');
  }
  out.push('');
}

const defaultProbes = {
  invoke: invokeCommand,
  toAssetUrl,
  imageProbe: assetImageProbe,
  fetchProbe: assetFetchProbe,
  cssProbe: () => cssProbe(),
  readLog: readRuntimeLog,
};

export async function assembleReport(overrides = {}) {
  const probes = { ...defaultProbes, ...overrides };
  const out = [
    '=== Tessary — Diagnostic Report ===',
    `Generated: ${new Date().toISOString()}`,
    `User agent: ${navigator.userAgent}`,
    `Origin: ${location.origin}`,
    `Secure context: ${window.isSecureContext === true}`,
    '',
  ];
  try {
    await applicationSection(out, probes);
  } catch (error) {
    out.push(`diagnostics_report FAILED: ${String(error)}`, '');
  }

  out.push('--- CSS sanity probe ---');
  try {
    out.push(...probes.cssProbe());
  } catch (error) {
    out.push(`cssProbe FAILED: ${String(error)}`);
  }
  out.push('');

  const log = probes.readLog();
  out.push('--- Errors / warnings (most important) ---');
  const important = log.filter((entry) => IMPORTANT.has(entry.cat));
  if (important.length === 0) out.push('(none captured)');
  else out.push(...important.map(line));
  out.push('', '--- Runtime log ---');

  const counts = new Map();
  for (const entry of log) counts.set(entry.cat, (counts.get(entry.cat) ?? 0) + 1);
  out.push(
    `event counts: ${
      counts.size === 0 ? '(none)' : Array.from(counts, ([cat, n]) => `${cat}=${n}`).join('  ')
    }`,
  );
  const tail = log.filter((entry) => !NOISY.has(entry.cat)).slice(-LOG_TAIL);
  if (tail.length === 0) {
    out.push('(no non-thumbnail events — reproduce the issue, then reopen this report)');
  } else {
    out.push(...tail.map(line));
  }
  return out.join('\n');
}
