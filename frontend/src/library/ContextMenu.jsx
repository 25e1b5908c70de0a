import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { clampMenu } from './libraryFormat.js';

// A menu at the pointer, kept 8 pixels inside the window. A press outside it (and
// outside `anchorRef`'s element) or Escape calls `onClose`.
export function ContextMenu({ open, x, y, onClose, children, anchorRef }) {
  const ref = useRef(null);
  const [place, setPlace] = useState({ left: x, top: y });
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useLayoutEffect(() => {
    if (!open || !ref.current) return;
    const box = ref.current.getBoundingClientRect();
    setPlace(clampMenu(x, y, box.width, box.height, window.innerWidth, window.innerHeight));
  }, [open, x, y]);

  useEffect(() => {
    if (!open) return undefined;
    const onPress = (event) => {
      if (ref.current?.contains(event.target)) return;
      if (anchorRef?.current?.contains(event.target)) return;
      onCloseRef.current();
    };
    const onKey = (event) => {
      if (event.key === 'Escape') onCloseRef.current();
    };
    document.addEventListener('mousedown', onPress);
    window.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      window.removeEventListener('keydown', onKey);
    };
  }, [open, anchorRef]);

  if (!open) return null;
  return createPortal(
    <div
      ref={ref}
      role="menu"
      className="fixed z-[100] min-w-[200px] rounded-card border border-border bg-surface py-1 text-sm shadow-lg"
      style={{ left: place.left, top: place.top }}
      onContextMenu={(event) => event.preventDefault()}
    >
      {children}
    </div>,
    document.body,
  );
}

export function ContextMenuItem({ label, onClick, disabled = false }) {
  return (
    <button
      type="button"
      role="menuitem"
      disabled={disabled}
      onClick={onClick}
      className={`block w-full px-3 py-1.5 text-left text-text-primary ${
        disabled ? 'cursor-default opacity-40' : 'hover:bg-surface-2'
      }`}
    >
      {label}
    </button>
  );
}

export function ContextMenuHeader({ children }) {
  return (
    <div className="px-3 pb-1 pt-1.5 text-[10px] font-bold uppercase tracking-wider text-text-muted">
      {children}
    </div>
  );
}

export function ContextMenuSeparator() {
  return <div className="my-1 border-t border-border" />;
}
