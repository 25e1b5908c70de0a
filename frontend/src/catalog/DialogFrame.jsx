// A panel of the Catalog page over a dark backdrop. A click on the backdrop or on "✕"
// closes it unless `locked`; clicks inside the panel stay there. `layer` orders the
// page's panels: the removal confirmation sits above the other dialogs. Page dialogs keep
// to layers 90 to 96, under the Help overlay (100), the quit confirmation, the tasks tray
// and the toasts.
export default function DialogFrame({
  title,
  onClose,
  locked = false,
  showClose = true,
  layer = 'z-[90]',
  children,
  name,
}) {
  const close = () => {
    if (!locked) onClose();
  };
  return (
    <div
      className={`fixed inset-0 ${layer} flex items-center justify-center bg-black/80 p-4`}
      onClick={close}
      data-dialog={name}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={title}
        className="mv-card max-h-full w-full max-w-md space-y-4 overflow-y-auto"
        onClick={(event) => event.stopPropagation()}
      >
        <div className="flex items-start justify-between gap-3">
          <h2 className="text-base font-semibold text-text-primary" data-dialog-title="">
            {title}
          </h2>
          {showClose && (
            <button type="button" aria-label="Close" className="text-text-muted hover:text-text-primary" onClick={close}>
              ✕
            </button>
          )}
        </div>
        {children}
      </div>
    </div>
  );
}
