import { forwardRef, useState } from 'react';

// A labelled input with an error or hint line under it. Every other property goes to
// the input, and so does a ref.
const FormField = forwardRef(function FormField(
  { label, error, hint, className = '', id, ...inputProps },
  ref,
) {
  const [fallbackId] = useState(() => `input-${Math.random().toString(36).slice(2, 7).padEnd(5, '0')}`);
  const inputId = id ?? inputProps.name ?? fallbackId;
  return (
    <div className="flex flex-col gap-1">
      {label && (
        <label className="mv-label" htmlFor={inputId}>
          {label}
        </label>
      )}
      <input
        ref={ref}
        id={inputId}
        className={['mv-input', error ? 'border-danger' : '', className].filter(Boolean).join(' ')}
        {...inputProps}
      />
      {error ? (
        <p className="text-[12px] text-danger">{error}</p>
      ) : hint ? (
        <p className="text-[12px] text-text-muted">{hint}</p>
      ) : null}
    </div>
  );
});

export default FormField;
