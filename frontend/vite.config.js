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
});
