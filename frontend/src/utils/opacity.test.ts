import { describe, expect, it } from "vitest";
import { getOpacityClasses, getOpacityLevels } from "./opacity";

describe("opacity levels", () => {
  it.each([
    { p: 85, levels: [85, 75, 65, 90, 70, 60] },
    { p: 95, levels: [95, 85, 75, 100, 80, 70] },
    { p: 50, levels: [50, 70, 60, 55, 50, 40] },
    { p: 100, levels: [100, 90, 80, 100, 85, 75] },
    { p: 30, levels: [50, 70, 60, 55, 50, 40] },
    { p: 120, levels: [100, 90, 80, 100, 85, 75] },
    { p: 72, levels: [72, 70, 60, 77, 57, 47] },
  ])("$p gives main, secondary, tertiary, hover, border, accent = $levels", ({ p, levels }) => {
    const { main, secondary, tertiary, hover, border, accent } = getOpacityLevels(p);
    expect([main, secondary, tertiary, hover, border, accent]).toEqual(levels);
  });

  it.each([
    { p: 85, suffixes: ["/85", "/75", "/65", "/90", "/70", "/60"] },
    { p: 87.6, suffixes: ["/88", "/78", "/68", "/93", "/73", "/63"] },
  ])("$p gives the suffixes $suffixes", ({ p, suffixes }) => {
    expect(Object.values(getOpacityClasses(p))).toEqual(suffixes);
  });
});
