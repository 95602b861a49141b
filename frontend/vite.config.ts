import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";
import { devCsp } from "./tooling/devCsp";
import { extraFonts } from "./tooling/extraFonts";

// Modules that the application module imports and that must be evaluated first: the
// bridge, the settings cache, the status line, the text set-up and the libraries.
const SHARED_MODULE = /\/node_modules\/|\/src\/(bridge|i18n|locales|services\/settings|services\/status)\//;

export default defineConfig({
  plugins: [tailwindcss(), extraFonts(), devCsp()],
  esbuild: { jsx: "automatic" },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Every file stays a file of its own: the page's policy allows no data: fonts or scripts.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/main-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        manualChunks(id) {
          return SHARED_MODULE.test(id) ? "index" : undefined;
        },
      },
    },
  },
});
