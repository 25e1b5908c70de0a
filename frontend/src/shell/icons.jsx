// Chevron icons of the folder trees and the sidebar toggle: one stroked polyline each in
// the current text colour.
function Chevron({ points, size = 16, strokeWidth = 2, className, style }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      className={className}
      style={style}
      aria-hidden="true"
    >
      <polyline points={points} />
    </svg>
  );
}

export function ChevronRightIcon(props) {
  return <Chevron points="9 6 15 12 9 18" {...props} />;
}

export function ChevronLeftIcon(props) {
  return <Chevron points="15 6 9 12 15 18" {...props} />;
}

export function ChevronDownIcon(props) {
  return <Chevron points="6 9 12 15 18 9" {...props} />;
}
