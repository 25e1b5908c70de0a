// The page's own button and byte formatting, until the catalog page's shared ones land.
// A button with the stylesheet's look: variant "primary" (default), "secondary" or any
// other for danger; `loading` disables it and shows a spinner before the content.
export default function Button({
  variant = 'primary',
  loading = false,
  disabled,
  className = '',
  children,
  type = 'button',
  ...props
}) {
  const variantClass =
    variant === 'primary' ? 'mv-btn-primary' : variant === 'secondary' ? 'mv-btn-secondary' : 'mv-btn-danger';
  const off = disabled || loading;
  return (
    <button
      type={type}
      disabled={off}
      className={['mv-btn', variantClass, off ? 'opacity-60 cursor-not-allowed' : '', className]
        .filter(Boolean)
        .join(' ')}
      {...props}
    >
      {loading && (
        <svg className="animate-spin" width="14" height="14" viewBox="0 0 24 24" fill="none" aria-hidden="true">
          <circle cx="12" cy="12" r="10" stroke="currentColor" strokeWidth="3" opacity="0.25" />
          <path d="M22 12a10 10 0 0 0-10-10" stroke="currentColor" strokeWidth="3" strokeLinecap="round" />
        </svg>
      )}
      {children}
    </button>
  );
}

// A byte count as GB or MB with one decimal, else whole KB.
export function formatBytes(n) {
  const GB = 1024 ** 3;
  const MB = 1024 ** 2;
  if (n >= GB) return `${(n / GB).toFixed(1)} GB`;
  if (n >= MB) return `${(n / MB).toFixed(1)} MB`;
  return `${Math.round(n / 1024)} KB`;
}
