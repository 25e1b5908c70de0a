import { toAssetUrl } from '../bridge.js';
import Button from '../components/Button.jsx';
import { formatBytes } from '../format.js';
import { fileStem, formatCaptureDate, parseStringList } from './libraryFormat.js';

const STEP =
  'absolute top-1/2 flex h-10 w-10 -translate-y-1/2 items-center justify-center rounded-full bg-black/50 text-[24px] leading-none text-white hover:bg-black/70';
const LINK = 'text-left text-xs text-accent hover:underline';

// The full-window preview of one catalog photo: the HD preview (or the thumbnail), step
// buttons through the loaded rows, and what the catalog knows about the photo.
export default function PreviewOverlay({
  detail,
  rows,
  more,
  onClose,
  onStep,
  onPerson,
  onExportPreview,
  onReveal,
  onCopyOriginal,
  onRemove,
}) {
  const { asset, instances = [], preview_path: previewPath } = detail;
  const row = rows.find((r) => r.asset_id === asset.id);
  const imagePath = previewPath ?? row?.thumb_path ?? null;
  const i = rows.findIndex((r) => r.asset_id === asset.id);
  const first = instances[0];
  const people = parseStringList(asset.people);
  const keywords = parseStringList(asset.keywords);
  const dims = asset.width && asset.height ? `${asset.width} × ${asset.height}` : 'Dimensions unknown';

  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label="Catalog Item Preview"
      className="fixed inset-0 z-[90] flex items-stretch justify-center bg-black/80 p-6"
      onClick={onClose}
    >
      <div
        className="flex w-full max-w-[1700px] gap-4 rounded-card bg-surface p-4 text-text-primary"
        onClick={(event) => event.stopPropagation()}
      >
        <div className="relative flex min-w-0 flex-1 items-center justify-center rounded-card bg-black/30">
          {imagePath ? (
            <img
              src={toAssetUrl(imagePath)}
              alt=""
              data-preview-image
              className="max-h-full max-w-full rounded object-contain"
            />
          ) : (
            <div className="py-16 text-center text-sm text-text-muted">No preview generated for this asset.</div>
          )}
          {i > 0 && (
            <button type="button" title="Previous (←)" aria-label="Previous photo" className={`${STEP} left-2`} onClick={() => onStep(-1)}>
              ‹
            </button>
          )}
          {i >= 0 && (i < rows.length - 1 || more) && (
            <button type="button" title="Next (→)" aria-label="Next photo" className={`${STEP} right-2`} onClick={() => onStep(1)}>
              ›
            </button>
          )}
        </div>
        <div className="flex w-[288px] shrink-0 flex-col gap-3 overflow-y-auto">
          <div className="text-[10px] font-bold uppercase text-accent">Catalog Item Preview</div>
          <div className="flex items-start gap-2">
            <div className="min-w-0 flex-1 break-all font-semibold" data-preview-title>
              {first?.filename ?? 'Asset'}
            </div>
            <button type="button" aria-label="Close preview" onClick={onClose} className="text-text-muted hover:text-text-primary">
              ✕
            </button>
          </div>
          <div className="text-sm text-text-secondary">
            {dims} · {formatCaptureDate(asset.capture_at)}
          </div>
          {(people.length > 0 || keywords.length > 0) && (
            <div>
              {people.length > 0 && (
                <div className="flex flex-wrap gap-1">
                  {people.map((name) => (
                    <button
                      key={name}
                      type="button"
                      title={`Search catalog for ${name}`}
                      data-person-chip
                      onClick={() => onPerson(name)}
                      className="rounded-full border border-accent px-2 py-0.5 text-xs text-teal hover:bg-accent/10"
                    >
                      {name}
                    </button>
                  ))}
                </div>
              )}
              {keywords.length > 0 && (
                <div className="mt-1.5 flex flex-wrap gap-1">
                  {keywords.map((word) => (
                    <span key={word} className="rounded-full bg-input-bg px-2 py-0.5 text-xs text-text-secondary">
                      {word}
                    </span>
                  ))}
                </div>
              )}
            </div>
          )}
          {previewPath && (
            <div>
              <Button onClick={() => onExportPreview(previewPath, `${fileStem(first?.filename)}_preview.jpg`, asset.id)}>
                Export Preview…
              </Button>
              <p className="mt-1 text-[12px] text-text-muted">HD JPEG — client-ready, works with drives offline.</p>
            </div>
          )}
          <h3 className="text-sm font-semibold">Originals</h3>
          <div className="flex flex-col gap-1.5">
            {instances.map((inst) => (
              <div key={inst.id} className="mv-card p-2" data-instance>
                <div className="flex items-center gap-2">
                  <span className={`h-2 w-2 shrink-0 rounded-full ${inst.volume_online ? 'bg-emerald-400' : 'bg-zinc-400'}`} />
                  <span className="min-w-0 flex-1 break-all text-sm">{inst.filename}</span>
                  <span className="text-[12px] uppercase text-text-muted">{inst.role}</span>
                </div>
                <div className="mt-0.5 text-[12px] text-text-muted">
                  {inst.volume_label} · {formatBytes(inst.bytes)} ·{' '}
                  {inst.volume_online ? 'connected' : 'offline — preview available'}
                </div>
                {inst.absolute_path && (
                  <div className="mt-1 flex flex-col items-start">
                    <button type="button" className={LINK} onClick={() => onReveal(inst.absolute_path)}>
                      Reveal in Finder
                    </button>
                    <button type="button" className={LINK} onClick={() => onCopyOriginal(inst.absolute_path, inst.filename)}>
                      Copy Full-Resolution…
                    </button>
                  </div>
                )}
              </div>
            ))}
          </div>
          <button type="button" className="self-start text-[12px] text-red-600 underline" onClick={() => onRemove(asset.id)}>
            Remove from Catalog…
          </button>
          <p className="text-[12px] text-text-muted">Removing items from the catalog never deletes files on your drives.</p>
          <p className="text-[12px] text-text-muted">
            Catalog previews are ready to export and share. Connect the drive to open or copy the full-resolution originals.
          </p>
        </div>
      </div>
    </div>
  );
}
