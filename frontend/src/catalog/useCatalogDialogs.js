import { useCallback, useRef, useState } from 'react';
import { invokeCommand, openDialog } from '../bridge.js';
import { useToast } from '../toast/ToastProvider.jsx';
import { folderLabel } from './paths.js';

export const LAST_ROOT_KEY = 'mvn-local.catalog.lastIngestRoot';
export const SIZES = ['1600', '2048', '2560', '3072'];
export const QUALITIES = ['75', '80', '85'];

function readLastRoot() {
  try {
    return window.localStorage.getItem(LAST_ROOT_KEY);
  } catch {
    return null;
  }
}

function storeLastRoot(path) {
  try {
    window.localStorage.setItem(LAST_ROOT_KEY, path);
  } catch {
    // Without storage the next picker just starts elsewhere.
  }
}

// The state the Catalog page's three dialogs share (chips, estimate, statistics, sync
// status, pairing code) and what changes it. It lives as long as the page.
export function useCatalogDialogs() {
  const { showToast } = useToast();
  const [pending, setPending] = useState(null);
  const [previewOpen, setPreviewOpen] = useState(false);
  const [pairOpen, setPairOpen] = useState(false);
  const [size, setSize] = useState('2048');
  const [quality, setQuality] = useState('80');
  const [estimate, setEstimate] = useState(null);
  const [estimating, setEstimating] = useState(false);
  const [stats, setStats] = useState(null);
  const [skipCurrent, setSkipCurrent] = useState(true);
  const [syncStatus, setSyncStatus] = useState(null);
  const [pairing, setPairing] = useState(null);
  // The chips as of the last click, so a click on one group keeps the other's value even
  // before the re-render.
  const chips = useRef({ size: '2048', quality: '80' });

  const readSettings = useCallback(async () => {
    const read = (key) => invokeCommand('settings_get', { key }).catch(() => null);
    const [dim, q] = await Promise.all([read('catalog_preview_dim'), read('catalog_preview_quality')]);
    if (typeof dim === 'string' && dim !== '') {
      chips.current.size = dim;
      setSize(dim);
    }
    if (typeof q === 'string' && q !== '') {
      chips.current.quality = q;
      setQuality(q);
    }
  }, []);

  const refreshStats = useCallback(async () => {
    try {
      const r = await invokeCommand('catalog_preview_stats', {});
      setStats({ total: r.total, matching: r.matching });
    } catch {
      setStats(null);
    }
  }, []);

  const estimateFolder = useCallback(
    async (root) => {
      setEstimating(true);
      try {
        setEstimate(await invokeCommand('catalog_estimate_previews', { root }));
      } catch (error) {
        showToast(String(error), 'error');
      } finally {
        setEstimating(false);
      }
    },
    [showToast],
  );

  const chooseChips = useCallback(
    async (next) => {
      const s = next.size ?? chips.current.size;
      const q = next.quality ?? chips.current.quality;
      chips.current = { size: s, quality: q };
      setSize(s);
      setQuality(q);
      try {
        await invokeCommand('settings_set', { key: 'catalog_preview_dim', value: s });
        await invokeCommand('settings_set', { key: 'catalog_preview_quality', value: q });
      } catch (error) {
        showToast(String(error), 'error');
        return;
      }
      refreshStats();
    },
    [refreshStats, showToast],
  );

  const chooseFolderToCatalog = useCallback(async () => {
    const last = readLastRoot();
    let path;
    try {
      path = await openDialog({
        directory: true,
        multiple: false,
        ...(last ? { defaultPath: last } : {}),
        title: 'Choose a folder or drive to catalog',
      });
    } catch (error) {
      showToast(String(error), 'error');
      return;
    }
    if (typeof path !== 'string' || path === '') return;
    storeLastRoot(path);
    setPending({ root: path, label: folderLabel(path) });
    setEstimate(null);
    await readSettings();
    refreshStats();
    estimateFolder(path);
  }, [estimateFolder, readSettings, refreshStats, showToast]);

  const chooseFolderToEstimate = useCallback(async () => {
    let path;
    try {
      path = await openDialog({ directory: true, multiple: false, title: 'Choose a folder or drive to estimate' });
    } catch (error) {
      showToast(String(error), 'error');
      return;
    }
    if (typeof path === 'string' && path !== '') estimateFolder(path);
  }, [estimateFolder, showToast]);

  const openPreview = useCallback(() => {
    setPreviewOpen(true);
    refreshStats();
    readSettings();
  }, [readSettings, refreshStats]);

  const openPair = useCallback(async () => {
    setPairOpen(true);
    try {
      const [status, code] = await Promise.all([
        invokeCommand('catalog_sync_status', {}),
        invokeCommand('catalog_sync_qr', {}),
      ]);
      setSyncStatus(status);
      setPairing(code);
    } catch (error) {
      showToast(String(error), 'error');
    }
  }, [showToast]);

  const toggleSync = useCallback(async () => {
    if (!syncStatus) return;
    try {
      setSyncStatus(await invokeCommand(syncStatus.running ? 'catalog_sync_stop' : 'catalog_sync_start', {}));
    } catch (error) {
      showToast(String(error), 'error');
    }
  }, [showToast, syncStatus]);

  const copyPairing = useCallback(async () => {
    try {
      await writeClipboard(pairing?.payload ?? '');
      showToast('Pairing payload copied', 'success');
    } catch {
      showToast('Copy failed', 'error');
    }
  }, [pairing, showToast]);

  const regeneratePairing = useCallback(async () => {
    try {
      setPairing(await invokeCommand('catalog_sync_regenerate', {}));
      setSyncStatus(await invokeCommand('catalog_sync_status', {}));
      showToast('New pairing token — previously paired phones must re-scan.', 'info');
    } catch (error) {
      showToast(String(error), 'error');
    }
  }, [showToast]);

  return {
    pending,
    closeCatalog: () => setPending(null),
    chooseFolderToCatalog,
    previewOpen,
    openPreview,
    closePreview: () => setPreviewOpen(false),
    pairOpen,
    openPair,
    closePair: () => setPairOpen(false),
    size,
    quality,
    chooseChips,
    estimate,
    estimating,
    chooseFolderToEstimate,
    stats,
    skipCurrent,
    setSkipCurrent,
    syncStatus,
    pairing,
    toggleSync,
    copyPairing,
    regeneratePairing,
  };
}

// The web view's clipboard, else the document's copy command.
async function writeClipboard(text) {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Fall through to the older way.
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('copy refused');
}
