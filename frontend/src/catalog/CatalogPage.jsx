import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { invokeCommand } from '../bridge.js';
import Button from '../components/Button.jsx';
import { formatBytes, formatCount, plural } from '../format.js';
import { requestHelp } from '../shell/menuRouting.js';
import { useToast } from '../toast/ToastProvider.jsx';
import { CatalogFolderDialog, PairDialog, PreviewDialog } from './CatalogDialogs.jsx';
import { INGEST_DONE_EVENT, useCatalogIngest } from './CatalogIngestProvider.jsx';
import DialogFrame from './DialogFrame.jsx';
import TreeRow from './FolderTree.jsx';
import { progressView } from './messages.js';
import { onlineSignature, reindexTarget } from './paths.js';
import { useCatalogDialogs } from './useCatalogDialogs.js';

const POLL_MS = 3000;

const HEADER_BUTTON =
  'inline-flex items-center gap-1.5 rounded-control border border-border bg-input-bg px-3 py-1.5 text-sm text-text-muted hover:text-text-primary';

function InfoIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <circle cx="12" cy="12" r="10" />
      <path d="M12 11v6" strokeLinecap="round" />
      <circle cx="12" cy="7.5" r="0.6" fill="currentColor" />
    </svg>
  );
}

function ProgressCard({ progress, onCancel }) {
  const view = progressView(progress);
  return (
    <div className="mv-card mt-4 space-y-2" data-progress-card="">
      <div className="flex items-center gap-3 text-sm">
        <span className="min-w-0 flex-1 truncate text-text-primary" data-progress-label="">
          {view.label}
        </span>
        {view.count && (
          <span className="shrink-0 text-text-muted" data-progress-count="">
            {view.count}
          </span>
        )}
        <button
          type="button"
          className="shrink-0 text-accent hover:underline"
          title="Stop at the next photo — everything cataloged so far is kept; re-running resumes"
          onClick={onCancel}
        >
          Cancel
        </button>
      </div>
      <div className="h-1.5 overflow-hidden rounded-full bg-input-bg">
        <div
          className="h-full rounded-full bg-accent transition-[width] duration-300"
          style={{ width: `${view.percent}%` }}
          data-progress-bar=""
        />
      </div>
    </div>
  );
}

function VolumeCard({ volume, folders, tree, actions }) {
  const own = folders.filter((f) => f.volume_id === volume.id);
  const photos = own.reduce((n, f) => n + f.asset_count, 0);
  const bytes = own.reduce((n, f) => n + f.bytes, 0);
  return (
    <section className="mv-card" data-volume={volume.label}>
      <div className="flex flex-wrap items-center gap-2">
        <span
          className={`inline-block h-2.5 w-2.5 shrink-0 rounded-full ${volume.is_online ? 'bg-emerald-500' : 'bg-gray-400'}`}
          title={volume.is_online ? 'Drive connected' : 'Drive offline'}
          data-online={volume.is_online ? 'true' : 'false'}
        />
        <span className="font-semibold text-text-primary">{volume.label}</span>
        <span className="text-xs text-text-muted" data-volume-summary="">
          {formatCount(photos)} photos · {formatBytes(bytes)} on drive
          {volume.mount_path ? ` · ${volume.mount_path}` : ''}
          {volume.is_online ? '' : ' · offline — previews still browsable'}
        </span>
        <span className="ml-auto flex items-center gap-3 text-xs">
          <button
            type="button"
            className="font-medium text-accent hover:underline disabled:cursor-not-allowed disabled:opacity-50 disabled:no-underline"
            title="Re-scan the whole drive — unchanged files fast-skip"
            disabled={!volume.is_online || actions.busy}
            onClick={() => actions.reindex(volume, null)}
          >
            Re-index drive
          </button>
          <button
            type="button"
            className="text-danger underline"
            title="Remove this drive's photos from the catalog — the drive's files are never touched"
            onClick={() => actions.remove({ kind: 'volume', id: volume.id, label: volume.label })}
          >
            Forget drive…
          </button>
        </span>
      </div>
      {own.length > 0 && (
        <div className="mt-3 divide-y divide-border">
          {own.map((f) => (
            <TreeRow
              key={f.folder}
              volume={volume}
              depth={0}
              tree={tree}
              actions={actions}
              node={{
                path: f.folder,
                name: f.folder === '' ? '(files at drive root)' : f.folder,
                assetCount: f.asset_count,
                bytes: f.bytes,
                hasChildren: f.folder !== '',
              }}
            />
          ))}
        </div>
      )}
    </section>
  );
}

const REMOVAL_TEXT = {
  volume: {
    title: (label) => `Forget drive “${label}”?`,
    text: "Photos whose only copy is on this drive leave the catalog (photos also cataloged on another drive stay). Files on the drive itself are never touched, and re-cataloging brings everything back.",
    confirm: 'Forget Drive',
  },
  folder: {
    title: (label) => `Remove “${label}” from the catalog?`,
    text: "This folder's photos leave the catalog and their cached previews are deleted (photos also cataloged elsewhere stay). The files in the folder itself are never touched, and re-cataloging brings them back.",
    confirm: 'Remove Folder',
  },
};

function RemovalConfirm({ target, removing, onCancel, onConfirm }) {
  const text = REMOVAL_TEXT[target.kind];
  return (
    <DialogFrame
      title={text.title(target.label)}
      onClose={onCancel}
      locked={removing}
      showClose={false}
      layer="z-[96]"
      name="removal"
    >
      <p className="text-sm text-text-secondary">{text.text}</p>
      <p className="text-sm text-text-secondary">Paired phones update on their next sync.</p>
      <div className="flex justify-end gap-2">
        <Button variant="secondary" disabled={removing} onClick={onCancel}>
          Cancel
        </Button>
        <Button variant="danger" disabled={removing} onClick={onConfirm}>
          {removing ? 'Removing…' : text.confirm}
        </Button>
      </div>
    </DialogFrame>
  );
}

// Drives & Folders: what the offline catalog holds, by drive and folder, and the
// operations on it. The photos themselves are browsed on the Library page.
export default function CatalogPage() {
  const { showToast } = useToast();
  const ingest = useCatalogIngest();
  const dialogs = useCatalogDialogs();
  const [volumes, setVolumes] = useState([]);
  const [folders, setFolders] = useState([]);
  const [stats, setStats] = useState(null);
  const [expanded, setExpanded] = useState(() => new Set());
  const [cache, setCache] = useState(() => new Map());
  const [removal, setRemoval] = useState(null);
  const [removing, setRemoving] = useState(false);
  const live = useRef(true);

  const refresh = useCallback(async () => {
    try {
      const [v, f, s] = await Promise.all([
        invokeCommand('catalog_volumes', {}),
        invokeCommand('catalog_folders', {}),
        invokeCommand('catalog_stats', {}),
      ]);
      if (!live.current) return;
      setVolumes(v);
      setFolders(f);
      setStats(s);
    } catch (error) {
      console.warn('catalog refresh failed', error);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    refresh();
    window.addEventListener(INGEST_DONE_EVENT, refresh);
    return () => {
      live.current = false;
      window.removeEventListener(INGEST_DONE_EVENT, refresh);
    };
  }, [refresh]);

  // The drive poll: a drive that comes, goes or changes its online state reloads the rest.
  useEffect(() => {
    let gone = false;
    let signature = null;
    const poll = async () => {
      let result;
      try {
        result = await invokeCommand('catalog_volumes', {});
      } catch {
        return;
      }
      if (gone || !Array.isArray(result)) return;
      const next = onlineSignature(result);
      if (signature !== null && next !== signature) refresh();
      signature = next;
      setVolumes(result);
    };
    poll();
    const timer = setInterval(poll, POLL_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [refresh]);

  const cacheRef = useRef(cache);
  cacheRef.current = cache;
  const toggle = useCallback((volumeId, path) => {
    const key = `${volumeId}:${path}`;
    setExpanded((open) => {
      const next = new Set(open);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
    if (cacheRef.current.has(key)) return;
    invokeCommand('catalog_subfolders', { volumeId, parent: path }).then(
      (rows) => {
        if (live.current) setCache((m) => new Map(m).set(key, rows));
      },
      () => {},
    );
  }, []);

  const reindex = useCallback(
    (volume, path) => {
      const target = reindexTarget(volume, path);
      if (!target) {
        showToast("Connect the drive first — it's offline.", 'error');
        return;
      }
      ingest.start(target);
    },
    [ingest, showToast],
  );

  const confirmRemoval = useCallback(async () => {
    const target = removal;
    if (!target) return;
    setRemoving(true);
    try {
      if (target.kind === 'volume') {
        const r = await invokeCommand('catalog_forget_volume', { volumeId: target.id });
        showToast(
          `Forgot “${r.volume_label}” — ${formatCount(r.assets_removed)} photo${plural(r.assets_removed)} left the catalog. Files on the drive are untouched.`,
          'success',
        );
      } else {
        const r = await invokeCommand('catalog_remove_folder', { volumeId: target.volumeId, folder: target.folder });
        showToast(
          `Removed “${target.label}” — ${formatCount(r.assets_removed)} photo${plural(r.assets_removed)} left the catalog. Files on the drive are untouched.`,
          'success',
        );
      }
      setRemoval(null);
      refresh();
    } catch (error) {
      showToast(String(error), 'error');
    } finally {
      setRemoving(false);
    }
  }, [refresh, removal, showToast]);

  const tree = useMemo(() => ({ expanded, cache, toggle }), [expanded, cache, toggle]);
  const actions = useMemo(
    () => ({ busy: ingest.isRunning, reindex, remove: setRemoval }),
    [ingest.isRunning, reindex],
  );

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-page="catalog">
      <header className="shrink-0 px-8 pb-4 pt-8">
        <div className="flex flex-wrap items-center gap-x-4 gap-y-2">
          <h1 className="text-xl font-semibold text-text-primary">Catalog</h1>
          {stats && (
            <span className="text-sm text-text-muted" data-stats="">
              {formatCount(stats.asset_count)} photos · {stats.volume_count} volume{plural(stats.volume_count)} ·{' '}
              {formatBytes(stats.derivative_bytes)} of previews
            </span>
          )}
          <div className="ml-auto flex flex-wrap items-center gap-2">
            <button
              type="button"
              className={HEADER_BUTTON}
              title="How Catalog works — open the guide"
              onClick={() => requestHelp('catalog')}
            >
              <InfoIcon />
              How it works
            </button>
            <button
              type="button"
              className={HEADER_BUTTON}
              title="Preview size & quality for the catalog's HD previews"
              onClick={dialogs.openPreview}
            >
              Preview Quality…
            </button>
            <button
              type="button"
              className={HEADER_BUTTON}
              title="Pair a phone — sync this catalog over your wifi. No cloud."
              onClick={dialogs.openPair}
            >
              Pair Phone…
            </button>
            <Button disabled={ingest.isRunning} onClick={dialogs.chooseFolderToCatalog}>
              {ingest.isRunning ? 'Cataloging…' : 'Catalog a Folder…'}
            </Button>
          </div>
        </div>
        <p className="mt-2 text-sm text-text-secondary">
          Manage the drives and folders in your catalog. Browse the photos in Browse → the Catalog tab. Originals are
          never modified, moved, or deleted.
        </p>
        {ingest.isRunning && <ProgressCard progress={ingest.progress} onCancel={ingest.cancel} />}
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto px-8 pb-16">
        {volumes.length === 0 ? (
          <div className="mv-card mx-auto max-w-xl text-center text-sm text-text-secondary" data-empty="">
            Nothing cataloged yet. Click “Catalog a Folder…” and point it at a drive — originals stay exactly where they
            are.
          </div>
        ) : (
          <div className="flex max-w-4xl flex-col gap-4">
            {volumes.map((v) => (
              <VolumeCard key={v.id} volume={v} folders={folders} tree={tree} actions={actions} />
            ))}
            <p className="text-xs text-text-muted">
              Removing a folder or forgetting a drive only removes catalog entries and our cached previews — files on
              your drives are never modified, moved, or deleted. Photos that also live on another cataloged drive stay.
              Re-cataloging brings anything back.
            </p>
          </div>
        )}
      </div>
      {dialogs.pending && <CatalogFolderDialog d={dialogs} ingest={ingest} />}
      {dialogs.previewOpen && <PreviewDialog d={dialogs} ingest={ingest} />}
      {dialogs.pairOpen && <PairDialog d={dialogs} />}
      {removal && (
        <RemovalConfirm
          target={removal}
          removing={removing}
          onCancel={() => setRemoval(null)}
          onConfirm={confirmRemoval}
        />
      )}
    </div>
  );
}
