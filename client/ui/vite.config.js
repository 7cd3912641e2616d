import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The page is served from memory by the client's loopback server, so every
// asset is referenced relative to index.html.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{js,jsx}', 'src/**/*.test.{js,jsx}'],
  },
});
