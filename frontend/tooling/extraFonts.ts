import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Plugin } from "vite";

const require = createRequire(import.meta.url);

interface ExtraFont {
  /** npm package that ships the face. */
  readonly pkg: string;
  /** File stem inside the package's `files/` folder, before `-<weight>-normal.woff2`. */
  readonly stem: string;
  /** Name written under `fonts/`, before `-<weight>.woff2`. */
  readonly name: string;
  readonly weights: readonly number[];
}

// Shipped beside the page so that views can adopt them without a new build of the
// back end's asset table; no rule of the style sheet selects them.
const EXTRA_FONTS: readonly ExtraFont[] = [
  { pkg: "@fontsource/inter", stem: "inter-latin", name: "inter", weights: [300, 400, 500, 600, 700] },
  {
    pkg: "@fontsource/jetbrains-mono",
    stem: "jetbrains-mono-latin",
    name: "jetbrains-mono",
    weights: [400, 500, 600],
  },
];

function packageFile(pkg: string, file: string): string {
  return require.resolve(`${pkg}/files/${file}`);
}

/** Emits the unreferenced font files as `fonts/<name>-<weight>.woff2` in the build output. */
export function extraFonts(): Plugin {
  return {
    name: "velkin-extra-fonts",
    apply: "build",
    generateBundle() {
      for (const font of EXTRA_FONTS) {
        for (const weight of font.weights) {
          this.emitFile({
            type: "asset",
            fileName: `fonts/${font.name}-${weight}.woff2`,
            source: readFileSync(packageFile(font.pkg, `${font.stem}-${weight}-normal.woff2`)),
          });
        }
      }
    },
  };
}
