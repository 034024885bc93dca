import { defineConfig } from 'vite';

// tarnwick's UI shell: it serves /bridge.js and the bridge WebSocket /bridge. The development
// server forwards both to it, so that `tarnwick debug` (whose window opens port 3000) works.
const TARNWICK_UI = 'http://127.0.0.1:31876';

export default defineConfig({
  root: 'src',
  // The built page is served from a folder whose place tarnwick chooses: keep asset paths relative.
  base: './',
  build: {
    outDir: '../build',
    emptyOutDir: true,
    target: 'es2020',
    // One small page: keep its stylesheet and script as separate files, no inlining tricks needed.
    assetsInlineLimit: 0,
  },
  server: {
    port: 3000,
    strictPort: true,
    proxy: {
      '/bridge.js': { target: TARNWICK_UI, changeOrigin: true },
      '^/bridge(\\?.*)?$': { target: TARNWICK_UI, changeOrigin: true, ws: true },
    },
  },
});
