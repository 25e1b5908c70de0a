/** @type {import('tailwindcss').Config} */

// Colours bound to the design tokens of index.css. Without an opacity modifier a utility
// paints the token itself; with one (bg-accent/25) it mixes the token's current value
// with transparency, so the result follows the theme.
const TOKEN_COLOURS = [
  'primary',
  'secondary',
  'accent',
  'dark',
  'navy',
  'success',
  'warning',
  'danger',
  'surface',
  'surface-2',
  'border',
  'text-primary',
  'text-secondary',
  'text-muted',
  'input-bg',
  'code',
  'chrome',
  'select-ring',
  'select-fill',
];

function token(name) {
  return ({ opacityValue }) => {
    // Tailwind passes its own opacity variable when no modifier is given.
    if (opacityValue === undefined || String(opacityValue).startsWith('var(')) {
      return `var(--mv-${name})`;
    }
    return `color-mix(in srgb, var(--mv-${name}) calc(${opacityValue} * 100%), transparent)`;
  };
}

export default {
  content: ['./index.html', './src/**/*.{js,jsx}'],
  theme: {
    extend: {
      colors: {
        ...Object.fromEntries(TOKEN_COLOURS.map((name) => [name, token(name)])),
        teal: token('accent'),
      },
      borderRadius: {
        card: '12px',
        control: '6px',
      },
      boxShadow: {
        focus: '0 0 0 3px rgba(20, 184, 166, .15)',
      },
      fontFamily: {
        sans: ['DM Sans', '-apple-system', 'BlinkMacSystemFont', 'Segoe UI', 'sans-serif'],
      },
    },
  },
  plugins: [],
};
