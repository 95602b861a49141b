// Checks the build output in dist/ (run `npm run build` first): the page, the one style
// sheet with exactly the selectable themes and every composed opacity class, and the fonts.
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { COMPOSED_OPACITY_CLASSES, getOpacityClasses } from "../../src/utils/opacity";
import { availableThemes } from "../../src/utils/themes";

const DIST = join(import.meta.dirname, "..", "..", "dist");
const html = readFileSync(join(DIST, "index.html"), "utf8");
const assets = readdirSync(join(DIST, "assets"));
const sheets = assets.filter((name) => name.endsWith(".css"));
const css = sheets.length === 1 ? readFileSync(join(DIST, "assets", sheets[0] ?? ""), "utf8") : "";

interface Rule {
  selectors: string[];
  body: string;
}

/** The innermost rules of the sheet (those inside @media/@supports included). */
function rules(sheet: string): Rule[] {
  return [...sheet.matchAll(/([^{}]+)\{([^{}]*)\}/g)].map((m) => ({
    selectors: (m[1] ?? "").split(",").map((s) => s.trim()),
    body: m[2] ?? "",
  }));
}

const allRules = rules(css);

/** A class name as it stands in a selector: "hover:bg-base-200/95" -> ".hover\:bg-base-200\/95". */
function selectorOf(className: string): string {
  return `.${className.replace(/[:/]/g, (c) => `\\${c}`)}`;
}

function hasClass(className: string): boolean {
  const selector = selectorOf(className);
  return allRules.some((rule) =>
    rule.selectors.some((s) => s === selector || s.startsWith(`${selector}:`)),
  );
}

function attr(tag: string, name: string): string | undefined {
  return new RegExp(`\\s${name}="([^"]*)"`).exec(tag)?.[1];
}

describe("index.html", () => {
  it("carries the document language, the light theme, the title and the root container", () => {
    expect(html).toMatch(/<html lang="en" data-theme="light">/);
    expect(html).toMatch(/<meta charset="UTF-8" \/>/);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>/);
    expect(html).toContain("<title>Velkin, Intelligent Desktop Launcher</title>");
    expect(html).toMatch(
      /<body class="min-h-screen m-0 p-0 text-base font-normal antialiased overflow-hidden relative">/,
    );
    expect(html).toContain('<div id="root" class="w-screen h-screen"></div>');
  });

  it("loads one module script, preloads the shared module and links the one style sheet, by absolute paths", () => {
    const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
    expect(scripts).toHaveLength(1);
    expect(attr(scripts[0] ?? "", "type")).toBe("module");
    expect(attr(scripts[0] ?? "", "src")).toMatch(/^\/assets\/main-[\w-]+\.js$/);
    const preloads = [...html.matchAll(/<link rel="modulepreload"[^>]*>/g)].map((m) => attr(m[0], "href"));
    expect(preloads).toEqual([expect.stringMatching(/^\/assets\/index-[\w-]+\.js$/)]);
    const styles = [...html.matchAll(/<link rel="stylesheet"[^>]*>/g)].map((m) => attr(m[0], "href"));
    expect(styles).toEqual([`/assets/${sheets[0]}`]);
    for (const path of [attr(scripts[0] ?? "", "src"), ...preloads, ...styles]) {
      expect(existsSync(join(DIST, path ?? ""))).toBe(true);
    }
    expect(assets.filter((name) => name.endsWith(".js")).sort()).toEqual(
      [attr(scripts[0] ?? "", "src"), ...preloads].map((p) => p?.replace("/assets/", "")).sort(),
    );
  });

  it("states a content-security policy that allows only the page's own files", () => {
    const policy = /<meta\s+http-equiv="Content-Security-Policy"\s+content="([^"]+)"/.exec(html)?.[1] ?? "";
    const directives = new Map(
      policy.split(";").map((d) => {
        const [name = "", ...sources] = d.trim().split(/\s+/);
        return [name, sources.join(" ")] as const;
      }),
    );
    expect(Object.fromEntries(directives)).toMatchObject({
      "default-src": "'self'",
      "script-src": "'self'",
      "style-src": "'self'",
      "font-src": "'self'",
      "img-src": "'self' data:",
      "object-src": "'none'",
      "frame-src": "'none'",
    });
    // Nothing inline for the policy to allow.
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
    expect(html).not.toMatch(/<style\b|\sstyle="/);
  });
});

describe("the style sheet", () => {
  it("is one file", () => {
    expect(sheets).toHaveLength(1);
  });

  it("holds exactly the 32 selectable themes, each reached only through data-theme", () => {
    const themed = new Set([...css.matchAll(/\[data-theme=["']?([\w-]+)["']?\]/g)].map((m) => m[1]));
    expect([...themed].sort()).toEqual(availableThemes.map((t) => t.name).sort());
    expect(themed.size).toBe(32);
    const themeRules = allRules.filter((rule) => /--color-base-100:/.test(rule.body));
    expect(themeRules).toHaveLength(32);
    for (const rule of themeRules) {
      for (const selector of rule.selectors) {
        expect(selector).toMatch(/\[data-theme=[\w-]+\]|input\.theme-controller/);
      }
    }
  });

  it("has every colour class the views compose, at every step a stored multiple of 5 gives", () => {
    const expected = new Set<string>();
    for (let percentage = 30; percentage <= 120; percentage += 5) {
      const suffixes = getOpacityClasses(percentage);
      for (const [colourClass, level] of COMPOSED_OPACITY_CLASSES) expected.add(`${colourClass}${suffixes[level]}`);
    }
    expect(expected).toContain("bg-base-100/85");
    expect(expected).toContain("hover:bg-base-200/100");
    expect([...expected].filter((className) => !hasClass(className))).toEqual([]);
  });

  it("gives a composed class its colour at that share of opacity", () => {
    const mixes = allRules
      .filter((rule) => rule.selectors.includes(selectorOf("border-base-300/70")))
      .map((rule) => rule.body.replace(/\s+/g, ""));
    expect(mixes).toContain("border-color:color-mix(inoklab,var(--color-base-300)70%,transparent)");
  });

  it("keeps the document, the body and the root container transparent", () => {
    const rule = allRules.find((r) => ["body", "#root", ":root", ":root[data-theme]"].every((s) => r.selectors.includes(s)));
    expect(rule?.body).toMatch(/background(-color)?:(transparent|0 0|none)[^;]*!important/);
  });

  it("declares Noto Sans and Noto Sans Mono at 400 to 700 and the Devicon font, all files of the build", () => {
    const faces = allRules.filter((rule) => rule.selectors[0] === "@font-face");
    const weightsOf = (family: string): number[] => [
      ...new Set(
        faces
          .filter((f) => new RegExp(`font-family:["']?${family}["']?;`).test(f.body))
          .map((f) => Number(/font-weight:(\d+)/.exec(f.body)?.[1])),
      ),
    ].sort();
    expect(weightsOf("Noto Sans")).toEqual([400, 500, 600, 700]);
    expect(weightsOf("Noto Sans Mono")).toEqual([400, 500, 600, 700]);
    for (const face of faces.filter((f) => /Noto/.test(f.body))) {
      expect(face.body).toMatch(/font-display:swap/);
      expect(face.body).toMatch(/font-style:normal/);
    }
    const devicon = faces.find((f) => /font-family:["']?devicon/.test(f.body))?.body ?? "";
    for (const format of ["eot", "ttf", "woff", "svg"]) expect(devicon).toMatch(new RegExp(`devicon-[\\w-]+\\.${format}\\?qd25fp`));

    const urls = [...css.matchAll(/url\((?:"([^"]*)"|'([^']*)'|([^)"']*))\)/g)]
      .map((m) => m[1] ?? m[2] ?? m[3] ?? "")
      .filter((u) => !u.startsWith("data:"));
    expect(urls.length).toBeGreaterThan(0);
    const missing = urls.filter((url) => !existsSync(join(DIST, url.replace(/[?#].*$/, ""))));
    expect(missing).toEqual([]);
    expect([...css.matchAll(/url\(["']?data:font/g)]).toEqual([]);
  });
});

describe("the fonts folder", () => {
  it("ships Inter and JetBrains Mono, which no rule refers to", () => {
    expect(readdirSync(join(DIST, "fonts")).sort()).toEqual(
      [
        ...[300, 400, 500, 600, 700].map((w) => `inter-${w}.woff2`),
        ...[400, 500, 600].map((w) => `jetbrains-mono-${w}.woff2`),
      ].sort(),
    );
    expect(css).not.toMatch(/\/fonts\/(inter|jetbrains)/);
  });
});

describe("the scripts", () => {
  it("carry the hosted service's default address but never its default token", () => {
    const installation = JSON.parse(readFileSync(join(DIST, "..", "..", "installation.json"), "utf8")) as {
      wendrelBaseUrl: string;
      wendrelAuthToken: string;
    };
    const scripts = assets.filter((name) => name.endsWith(".js")).map((name) => readFileSync(join(DIST, "assets", name), "utf8"));
    expect(installation.wendrelAuthToken.length).toBeGreaterThan(0);
    expect(scripts.some((text) => text.includes(installation.wendrelBaseUrl))).toBe(true);
    expect(scripts.filter((text) => text.includes(installation.wendrelAuthToken))).toEqual([]);
  });
});
