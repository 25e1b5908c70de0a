import { useEffect, useState } from 'react';
import styles from './toast.module.css';
import { useToast } from './ToastProvider.jsx';

const ICON_PARTS = {
  success: <polyline points="20 6 9 17 4 12" />,
  error: (
    <>
      <circle cx="12" cy="12" r="10" />
      <line x1="12" y1="8" x2="12" y2="12" />
      <line x1="12" y1="16" x2="12.01" y2="16" />
    </>
  ),
  info: (
    <>
      <circle cx="12" cy="12" r="10" />
      <line x1="12" y1="16" x2="12" y2="12" />
      <line x1="12" y1="8" x2="12.01" y2="8" />
    </>
  ),
};

function ToastItem({ toast, onDismiss }) {
  const [visible, setVisible] = useState(false);
  // Drawn hidden first, so the change to visible runs the fade-in transition.
  useEffect(() => {
    const timer = setTimeout(() => setVisible(true), 10);
    return () => clearTimeout(timer);
  }, []);
  const classes = [styles.toast, styles[toast.type], visible && styles.visible].filter(Boolean);
  return (
    <div className={classes.join(' ')} role="alert" aria-live="polite" data-toast-type={toast.type}>
      <svg
        className={styles.icon}
        width="16"
        height="16"
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth="2.5"
        strokeLinecap="round"
        strokeLinejoin="round"
        aria-hidden="true"
      >
        {ICON_PARTS[toast.type] ?? ICON_PARTS.info}
      </svg>
      <span className={styles.message}>{toast.message}</span>
      <button type="button" className={styles.dismiss} aria-label="Dismiss" onClick={onDismiss}>
        <svg
          width="14"
          height="14"
          viewBox="0 0 24 24"
          fill="none"
          stroke="currentColor"
          strokeWidth="2.5"
          strokeLinecap="round"
          aria-hidden="true"
        >
          <line x1="18" y1="6" x2="6" y2="18" />
          <line x1="6" y1="6" x2="18" y2="18" />
        </svg>
      </button>
    </div>
  );
}

// The toasts in the bottom right corner, newest at the bottom, above everything else.
export default function ToastStack() {
  const { toasts, dismissToast } = useToast();
  if (toasts.length === 0) return null;
  return (
    <div className={styles.container} aria-label="Notifications">
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} onDismiss={() => dismissToast(toast.id)} />
      ))}
    </div>
  );
}
