// Rules of the code base that no compiler checks, read straight from the sources.
import { readFileSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const ROOT = join(import.meta.dirname, "..", "..");

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.(ts|tsx|js|mjs|html|css)$/.test(entry.name) ? [path] : [];
  });
}

const files = [...sourceFiles(join(ROOT, "src")), ...sourceFiles(join(ROOT, "tooling")), join(ROOT, "index.html")];
const text = (path: string): string => readFileSync(path, "utf8");
const offenders = (pattern: RegExp, among = files): string[] =>
  among.filter((path) => pattern.test(text(path))).map((path) => relative(ROOT, path));

describe("sources", () => {
  it("never set raw HTML", () => {
    expect(offenders(new RegExp(["dangerously", "Set", "Inner", "HTML"].join("")))).toEqual([]);
  });

  it("reach the back end only through src/bridge/", () => {
    const outsideBridge = files.filter((path) => !path.includes(`${join("src", "bridge")}`) && !path.includes(join("src", "test")));
    expect(offenders(/messageHandlers|__velkin__/, outsideBridge)).toEqual([]);
  });

  it("leave no inline style attributes in components", () => {
    const components = files.filter((path) => path.endsWith(".tsx") && !path.endsWith(".test.tsx"));
    expect(offenders(/\sstyle=\{/, components)).toEqual([]);
  });
});
