import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';

// Short messages that go by themselves: at most five at once, each for four seconds.
export const TOAST_LIMIT = 5;
export const TOAST_LIFETIME_MS = 4000;

const ToastContext = createContext(null);

function toastId() {
  return `${Date.now()}-${Math.random().toString(36).slice(2, 7).padEnd(5, '0')}`;
}

export function ToastProvider({ children }) {
  const [toasts, setToasts] = useState([]);
  const timers = useRef(new Map());

  const dismissToast = useCallback((id) => {
    clearTimeout(timers.current.get(id));
    timers.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const showToast = useCallback(
    (message, type = 'info') => {
      const id = toastId();
      // A sixth toast pushes the oldest out; its timer later finds nothing to remove.
      setToasts((list) => [...list.slice(-(TOAST_LIMIT - 1)), { id, message, type }]);
      timers.current.set(
        id,
        setTimeout(() => dismissToast(id), TOAST_LIFETIME_MS),
      );
      return id;
    },
    [dismissToast],
  );

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach((timer) => clearTimeout(timer));
  }, []);

  const value = useMemo(() => ({ toasts, showToast, dismissToast }), [toasts, showToast, dismissToast]);
  return <ToastContext.Provider value={value}>{children}</ToastContext.Provider>;
}

export function useToast() {
  const context = useContext(ToastContext);
  if (!context) throw new Error('useToast must be used within ToastProvider');
  return context;
}
