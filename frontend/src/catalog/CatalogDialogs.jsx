import Button from '../components/Button.jsx';
import { formatBytes, formatCount } from '../format.js';
import DialogFrame from './DialogFrame.jsx';
import { scaledEstimate } from './paths.js';
import { QUALITIES, SIZES } from './useCatalogDialogs.js';

function Chip({ selected, onClick, children, name }) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      data-chip={name}
      onClick={onClick}
      className={`rounded-control border px-3 py-1 text-sm transition-colors ${
        selected
          ? 'border-accent bg-accent/10 text-text-primary'
          : 'border-transparent bg-input-bg text-text-secondary hover:text-text-primary'
      }`}
    >
      {children}
    </button>
  );
}

function Chips({ d }) {
  return (
    <div className="space-y-3">
      <div>
        <h3 className="mv-label">Longest edge</h3>
        <div className="flex flex-wrap gap-2">
          {SIZES.map((s) => (
            <Chip key={s} name={`${s}px`} selected={d.size === s} onClick={() => d.chooseChips({ size: s })}>
              {s}px
            </Chip>
          ))}
        </div>
      </div>
      <div>
        <h3 className="mv-label">JPEG quality</h3>
        <div className="flex flex-wrap gap-2">
          {QUALITIES.map((q) => (
            <Chip key={q} name={`q${q}`} selected={d.quality === q} onClick={() => d.chooseChips({ quality: q })}>
              q{q}
            </Chip>
          ))}
        </div>
      </div>
    </div>
  );
}

function EstimateFigure({ d }) {
  return (
    <strong className="font-semibold text-text-primary" data-estimate="">
      {formatBytes(scaledEstimate(d.estimate, d.size, d.quality))}
    </strong>
  );
}

export function CatalogFolderDialog({ d, ingest }) {
  const { root, label } = d.pending;
  return (
    <DialogFrame title={`Catalog “${label}”`} onClose={d.closeCatalog} name="catalog">
      <p className="break-all text-xs text-text-muted" data-root="">
        {root}
      </p>
      <p className="text-sm text-text-secondary">
        HD previews will be generated at the settings below. Adjust them now — changing later means regenerating.
      </p>
      <Chips d={d} />
      <div className="mv-card text-sm text-text-secondary" data-estimate-card="">
        {d.estimating ? (
          <p>Estimating disk space… (samples ~24 photos)</p>
        ) : d.estimate ? (
          <p>
            ≈ <EstimateFigure d={d} /> of previews for {formatCount(d.estimate.groups)} photos at {d.size}px q{d.quality}
          </p>
        ) : (
          <p>Disk-space estimate unavailable for this folder.</p>
        )}
        {d.stats && d.stats.total > 0 && (
          <p className="mt-1 text-xs text-text-muted" data-matching="">
            {`${formatCount(d.stats.matching)} of ${formatCount(d.stats.total)} previews already in the catalog match these settings.`}
          </p>
        )}
      </div>
      <div className="flex justify-end gap-2">
        <Button variant="secondary" onClick={d.closeCatalog}>
          Cancel
        </Button>
        <Button
          disabled={ingest.isRunning}
          onClick={() => {
            d.closeCatalog();
            ingest.start({ root, label });
          }}
        >
          Start Cataloging
        </Button>
      </div>
    </DialogFrame>
  );
}

export function PreviewDialog({ d, ingest }) {
  return (
    <DialogFrame title="Preview Size & Quality" onClose={d.closePreview} name="preview">
      <p className="text-sm text-text-secondary">Applies to previews generated from now on. Thumbnails stay at 512px.</p>
      <Chips d={d} />
      <div className="mv-card space-y-2 text-sm" data-estimate-card="">
        <h3 className="font-semibold text-text-primary">Estimate storage for a drive</h3>
        <p className="text-text-secondary">
          Samples ~24 photos from the folder at real settings and extrapolates. Changing the chips above rescales the
          estimate. Nothing is cataloged or modified.
        </p>
        <div className="flex flex-wrap items-center gap-3">
          <Button disabled={d.estimating} onClick={d.chooseFolderToEstimate}>
            {d.estimating ? 'Sampling…' : 'Choose Folder…'}
          </Button>
          {d.estimate && (
            <span className="text-text-secondary" data-estimate-line="">
              ≈ <EstimateFigure d={d} /> for {formatCount(d.estimate.groups)} photos at {d.size}px q{d.quality}
              <span className="text-text-muted"> · sampled {d.estimate.sampled}</span>
            </span>
          )}
        </div>
      </div>
      <div className="mv-card space-y-2 text-sm">
        <h3 className="font-semibold text-text-primary">Regenerate existing previews</h3>
        <p className="text-text-secondary">
          Rebuilds every preview at the settings above. Reads each source photo again. Drives that aren&apos;t connected
          are skipped. Runs in the background with Cancel in the tasks tray; sources are never modified.
        </p>
        {d.stats && (
          <p className="text-xs text-text-muted" data-matching="">
            {`${formatCount(d.stats.matching)} of ${formatCount(d.stats.total)} existing previews already match ${d.size}px q${d.quality}.`}
          </p>
        )}
        <label className="flex items-center gap-2 text-text-secondary">
          <input
            type="checkbox"
            checked={d.skipCurrent}
            onChange={(event) => d.setSkipCurrent(event.target.checked)}
            data-skip-current=""
          />
          Skip previews already at these settings
        </label>
        <Button
          disabled={ingest.isRunning}
          onClick={() => {
            d.closePreview();
            ingest.startRegenerate(!d.skipCurrent);
          }}
        >
          Regenerate Previews
        </Button>
      </div>
    </DialogFrame>
  );
}

export function PairDialog({ d }) {
  const status = d.syncStatus;
  const running = Boolean(status?.running);
  return (
    <DialogFrame title="Pair a Phone" onClose={d.closePair} name="pair">
      <p className="text-sm text-text-secondary">
        Your phone syncs this catalog directly over your wifi — nothing touches the cloud.
      </p>
      <div className="mv-card flex items-center justify-between gap-3 text-sm">
        <div>
          <div className="font-semibold text-text-primary" data-sync-state="">
            Sync server{' '}
            {running ? (
              <span className="text-success">· on</span>
            ) : (
              <span className="font-normal text-text-muted">· off</span>
            )}
          </div>
          <div className="text-xs text-text-muted" data-sync-address="">
            {status ? `${status.host_ip}:${status.port} · ${status.device_name}` : '…'}
          </div>
        </div>
        <Button onClick={d.toggleSync}>{running ? 'Turn Off' : 'Turn On'}</Button>
      </div>
      {running && d.pairing && (
        <div className="flex flex-col items-center gap-2 text-center">
          {/* The application writes this SVG from the QR modules alone: numbers, no text. */}
          <div className="rounded-lg bg-white p-2" data-qr="" dangerouslySetInnerHTML={{ __html: d.pairing.svg }} />
          <p className="text-xs text-text-muted">Scan from the mobile catalog app while on the same wifi.</p>
          <div className="flex gap-4 text-xs">
            <button type="button" className="text-secondary hover:underline" onClick={d.copyPairing}>
              Copy pairing info
            </button>
            <button
              type="button"
              className="text-secondary hover:underline"
              title="Invalidates the old token — every paired phone must re-scan"
              onClick={d.regeneratePairing}
            >
              Regenerate pairing code
            </button>
          </div>
        </div>
      )}
    </DialogFrame>
  );
}
