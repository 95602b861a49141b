import { defineConfig, mergeConfig } from "vitest/config";
import viteConfig from "./vite.config";

// Three suites: `unit` (jsdom, no build needed), `build` (reads dist/ after `npm run build`)
// and `browser` (serves dist/ to Debian's Chromium through playwright-core).
export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      projects: [
        {
          extends: true,
          test: {
            name: "unit",
            environment: "jsdom",
            include: ["src/**/*.test.{ts,tsx}", "tests/sources/**/*.test.ts"],
            setupFiles: ["src/test/setup.ts"],
            restoreMocks: true,
            // Each render test loads the page's modules afresh; on a busy machine that is slow.
            testTimeout: 20_000,
          },
        },
        {
          extends: true,
          test: { name: "build", environment: "node", include: ["tests/build/**/*.test.ts"] },
        },
        {
          extends: true,
          test: {
            name: "browser",
            environment: "node",
            include: ["tests/browser/**/*.test.ts"],
            testTimeout: 60_000,
            hookTimeout: 60_000,
            fileParallelism: false,
          },
        },
      ],
    },
  }),
);
