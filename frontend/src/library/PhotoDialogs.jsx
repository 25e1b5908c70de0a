import { grouped, plural } from './libraryFormat.js';

// The frame of the export and removal dialogs: a dark backdrop that closes the dialog
// on a click unless `busy`, around a narrow panel.
function DialogFrame({ onClose, busy, labelledBy, children }) {
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-labelledby={labelledBy}
      className="fixed inset-0 z-[96] flex items-center justify-center bg-black/80 p-8"
      onClick={() => {
        if (!busy) onClose();
      }}
    >
      <div
        className="w-full max-w-[448px] rounded-card bg-surface p-5 text-text-primary"
        onClick={(event) => event.stopPropagation()}
      >
        {children}
      </div>
    </div>
  );
}

const CHOICES = [
  {
    kind: 'preview',
    title: 'Export HD Previews',
    text: 'Client-ready JPEGs from the catalog — works with every drive unplugged. Named <filename>_preview.jpg.',
  },
  {
    kind: 'original',
    title: 'Export Originals',
    text: 'Full-res files, original names (RAW + JPEG both copy). Only photos on connected drives — offline ones are counted and skipped.',
  },
];

export function ExportDialog({ ids, exporting, onChoose, onClose }) {
  const n = ids.length;
  return (
    <DialogFrame onClose={onClose} busy={exporting} labelledBy="library-export-title">
      <h2 id="library-export-title" className="text-base font-semibold">
        Export {grouped(n)} photo{plural(n)}
      </h2>
      <p className="mt-2 text-sm text-text-secondary">
        You'll pick a destination folder next. Your source files are only read, never changed.
      </p>
      <div className="mt-4 flex flex-col gap-2">
        {CHOICES.map((choice) => (
          <button
            key={choice.kind}
            type="button"
            data-export-kind={choice.kind}
            disabled={exporting}
            onClick={() => onChoose(choice.kind)}
            className={`mv-card w-full p-3 text-left hover:border-accent ${exporting ? 'opacity-50' : ''}`}
          >
            <div className="text-sm font-semibold">{choice.title}</div>
            <div className="mt-1 text-xs text-text-muted">{choice.text}</div>
          </button>
        ))}
      </div>
      <div className="mt-4 flex justify-end">
        <button
          type="button"
          disabled={exporting}
          onClick={onClose}
          className="rounded-control border border-border px-3 py-1.5 text-sm text-text-secondary hover:text-text-primary"
        >
          {exporting ? 'Exporting…' : 'Cancel'}
        </button>
      </div>
    </DialogFrame>
  );
}

export function RemoveDialog({ ids, removing, onConfirm, onClose }) {
  const n = ids.length;
  return (
    <DialogFrame onClose={onClose} busy={removing} labelledBy="library-remove-title">
      <h2 id="library-remove-title" className="text-base font-semibold">
        Remove {grouped(n)} photo{plural(n)} from the catalog?
      </h2>
      <p className="mt-2 text-sm text-text-secondary">
        This forgets the photos and deletes their cached previews. The original files on your drives are never
        touched, and re-cataloging the folder brings them back. Paired phones update on their next sync.
      </p>
      <div className="mt-4 flex justify-end gap-2">
        <button
          type="button"
          disabled={removing}
          onClick={onClose}
          className="rounded-control border border-border px-3 py-1.5 text-sm text-text-secondary hover:text-text-primary"
        >
          Cancel
        </button>
        <button
          type="button"
          disabled={removing}
          onClick={onConfirm}
          className="rounded-control bg-red-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-red-500"
        >
          {removing ? 'Removing…' : 'Remove from Catalog'}
        </button>
      </div>
    </DialogFrame>
  );
}
