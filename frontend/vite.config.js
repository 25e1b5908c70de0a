import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The build is embedded into the desktop binary; CMake passes --outDir.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    // No inline data URLs: the page's policy serves everything from its own origin.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  // Vitest: the page's logic in jsdom (test/*.test.jsx, one CTest test per file).
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{js,jsx}'],
    setupFiles: ['test/setup.js'],
    // CTest runs every suite at once next to the C++ builds; a loaded machine must not
    // turn a slow render into a failure.
    testTimeout: 30000,
    hookTimeout: 30000,
    css: { modules: { classNameStrategy: 'non-scoped' } },
  },
});
