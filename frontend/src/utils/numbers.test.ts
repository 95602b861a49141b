import { describe, expect, it } from "vitest";
import { EXACT_WHOLE_MAX, U32_MAX, f32Problem, wholeNumberProblem } from "./numbers";

// Where the store's readers draw the line, and where a double stops holding what was typed.
describe("what a number field can store", () => {
  it.each([
    { value: 0, max: U32_MAX, optional: true, fits: true },
    { value: U32_MAX, max: U32_MAX, optional: true, fits: true },
    { value: U32_MAX + 1, max: U32_MAX, optional: true, fits: false },
    { value: -5, max: U32_MAX, optional: true, fits: false },
    { value: 99_999_999_999, max: U32_MAX, optional: true, fits: false },
    { value: 1e23, max: U32_MAX, optional: true, fits: false },
    { value: null, max: U32_MAX, optional: true, fits: true },
    { value: null, max: EXACT_WHOLE_MAX, optional: false, fits: false },
    { value: EXACT_WHOLE_MAX, max: EXACT_WHOLE_MAX, optional: false, fits: true },
    // 2^53 + 1 reads as 2^53: the page would store another number than the one typed.
    { value: EXACT_WHOLE_MAX + 1, max: EXACT_WHOLE_MAX, optional: false, fits: false },
    { value: 2 ** 64, max: EXACT_WHOLE_MAX, optional: false, fits: false },
  ])("a whole number $value up to $max (optional: $optional) fits: $fits", ({ value, max, optional, fits }) => {
    const problem = wholeNumberProblem(value, max, optional);
    expect(problem === null).toBe(fits);
    if (problem !== null) expect(problem).toEqual({ key: "settings.dialog.wholeNumberRange", min: "0", max: String(max) });
  });

  it.each([
    { value: -5, fits: true },
    { value: 3.4028235e38, fits: true },
    // Just below halfway to 2^128 a float still rounds to its largest value; halfway, to infinity.
    { value: 3.4028235677973362e38, fits: true },
    { value: 3.4028235677973366e38, fits: false },
    { value: -3.4028235677973366e38, fits: false },
    { value: 1e39, fits: false },
    { value: Infinity, fits: false },
    { value: null, fits: true },
  ])("a temperature $value fits a 32-bit float: $fits", ({ value, fits }) => {
    const problem = f32Problem(value, true);
    expect(problem === null).toBe(fits);
    if (problem !== null) expect(problem).toEqual({ key: "settings.dialog.numberRange", min: "-3.4028235e38", max: "3.4028235e38" });
  });
});
