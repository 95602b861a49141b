import { readFileSync } from "node:fs";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";
import { devCsp } from "./tooling/devCsp";
import { extraFonts } from "./tooling/extraFonts";

// Modules that the application module imports and that must be evaluated first: the
// bridge, the settings cache, the status line, the text set-up and the libraries.
const SHARED_MODULE = /\/node_modules\/|\/src\/(bridge|i18n|locales|services\/settings|services\/status)\//;

// The hosted service's address, from the installation settings the back end reads at run
// time, so that both fall back to the same one. Nothing else of that file enters the page.
function wendrelBaseUrl(): string {
  const installation: unknown = JSON.parse(readFileSync(new URL("../installation.json", import.meta.url), "utf8"));
  const url = (installation as { wendrelBaseUrl?: unknown } | null)?.wendrelBaseUrl;
  if (typeof url !== "string") throw new Error("installation.json has no wendrelBaseUrl");
  return url;
}

export default defineConfig({
  plugins: [tailwindcss(), extraFonts(), devCsp()],
  define: { __WENDREL_BASE_URL__: JSON.stringify(wendrelBaseUrl()) },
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
