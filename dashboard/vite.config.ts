import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// src/early.ts is built as a script of its own and named in the page, async,
// so that it runs the moment it is read (see src/lib/early.ts). It comes after
// the main script, which stays the first script the page names.
function firstRequests(): Plugin {
  return {
    name: 'tarnwick-first-requests',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_, ctx) {
        const chunk = Object.values(ctx.bundle ?? {}).find((c) => c.type === 'chunk' && c.isEntry && c.name === 'early');
        if (!chunk) throw new Error('the early script was not built');
        return [
          {
            tag: 'script',
            attrs: { type: 'module', async: true, crossorigin: true, src: `/${chunk.fileName}` },
            injectTo: 'head',
          },
        ];
      },
    },
  };
}

// The program embeds index.html, two scripts, one style sheet and the icon,
// referenced root-absolutely so the page also works when served for /login.
export default defineConfig({
  plugins: [react(), tailwindcss(), firstRequests()],
  base: '/',
  publicDir: false,
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rollupOptions: { input: { index: 'index.html', early: 'src/early.ts' } },
  },
});
