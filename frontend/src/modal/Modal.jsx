import { useEffect, useRef } from 'react';

// A dialog over the whole window. Escape and the close button call `onClose`; a click on
// the backdrop does not. The focus stays where it was.
export default function Modal({ open, onClose, title, children, actions, widthClass = 'max-w-md' }) {
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    if (!open) return undefined;
    const onKeyDown = (event) => {
      if (event.key === 'Escape') onCloseRef.current();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [open]);

  if (!open) return null;
  return (
    <div
      className="fixed inset-0 z-[1000] flex items-center justify-center bg-dark/85 backdrop-blur-md"
      role="dialog"
      aria-modal="true"
      aria-labelledby="modal-title"
    >
      <div
        className={`mx-4 flex max-h-[90vh] w-full ${widthClass} flex-col rounded-card border border-border bg-surface shadow-[0_24px_60px_rgba(0,0,0,0.55)] ring-1 ring-black/30`}
        onClick={(event) => event.stopPropagation()}
      >
        <div className="flex shrink-0 items-center justify-between border-b border-border px-5 py-3">
          <h2 id="modal-title" className="text-base font-semibold text-text-primary">
            {title}
          </h2>
          <button
            type="button"
            aria-label="Close"
            className="text-text-muted hover:text-text-primary"
            onClick={() => onCloseRef.current()}
          >
            <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
              <line x1="18" y1="6" x2="6" y2="18" />
              <line x1="6" y1="6" x2="18" y2="18" />
            </svg>
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4 text-sm text-text-primary">{children}</div>
        {actions && (
          <div className="flex shrink-0 flex-wrap justify-end gap-2 border-t border-border px-5 py-3">
            {actions}
          </div>
        )}
      </div>
    </div>
  );
}
