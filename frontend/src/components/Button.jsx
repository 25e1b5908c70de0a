// The app's button: the stylesheet's "mv-btn" look by variant, disabled while `disabled`
// or `loading`, with a small spinner before the content while loading. Other attributes
// pass through to the button element.
export default function Button({
  variant = 'primary',
  loading = false,
  disabled,
  className = '',
  children,
  type = 'button',
  ...rest
}) {
  const variantClass =
    variant === 'primary' ? 'mv-btn-primary' : variant === 'secondary' ? 'mv-btn-secondary' : 'mv-btn-danger';
  const off = Boolean(disabled || loading);
  const classes = ['mv-btn', variantClass, off ? 'opacity-60 cursor-not-allowed' : '', className]
    .filter(Boolean)
    .join(' ');
  return (
    <button type={type} {...rest} disabled={off} className={classes}>
      {loading && (
        <svg width="14" height="14" viewBox="0 0 24 24" fill="none" className="animate-spin" aria-hidden="true" data-spinner="">
          <circle cx="12" cy="12" r="10" stroke="currentColor" strokeWidth="4" strokeOpacity="0.25" />
          <path d="M22 12a10 10 0 0 1-10 10" stroke="currentColor" strokeWidth="4" strokeLinecap="round" />
        </svg>
      )}
      {children}
    </button>
  );
}
