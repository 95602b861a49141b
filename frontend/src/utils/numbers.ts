// How the settings' number fields read what was typed.

/** The entry's leading integer ("45s" gives 45), or null when it starts with none. */
export function readWholeNumber(entry: string): number | null {
  const value = Number.parseInt(entry, 10);
  return Number.isNaN(value) ? null : value;
}

/** The entry's leading decimal number ("0.7" gives 0.7), or null when it starts with none. */
export function readDecimalNumber(entry: string): number | null {
  const value = Number.parseFloat(entry);
  return Number.isNaN(value) ? null : value;
}

// What the settings store takes in its number fields, and what the page can send of it.

/** The largest unsigned 32-bit number, the most a 32-bit field such as `maxTokens` takes. */
export const U32_MAX = 4_294_967_295;

/**
 * The largest whole number the page sends exactly. The store's 64-bit fields take up to
 * 2^64 - 1, but a double holds whole numbers beyond 2^53 only roughly: 9007199254740993
 * would be sent, and stored, as 9007199254740992.
 */
export const EXACT_WHOLE_MAX = Number.MAX_SAFE_INTEGER;

/** The largest 32-bit float, as the shortest decimal that reads back as it. */
export const F32_MAX_TEXT = "3.4028235e38";

/** Why a number cannot be stored: the text key of the range the field takes, and its bounds. */
export interface RangeProblem {
  key: "settings.dialog.wholeNumberRange" | "settings.dialog.numberRange";
  min: string;
  max: string;
}

/** A whole number from 0 to `max` fits; null fits only an `optional` field. */
export function wholeNumberProblem(value: number | null, max: number, optional: boolean): RangeProblem | null {
  const fits = value === null ? optional : Number.isInteger(value) && value >= 0 && value <= max;
  return fits ? null : { key: "settings.dialog.wholeNumberRange", min: "0", max: String(max) };
}

/** A number fits a 32-bit float when it does not round to infinity there, as the store reads it. */
export function f32Problem(value: number | null, optional: boolean): RangeProblem | null {
  const fits = value === null ? optional : Number.isFinite(Math.fround(value));
  return fits ? null : { key: "settings.dialog.numberRange", min: `-${F32_MAX_TEXT}`, max: F32_MAX_TEXT };
}
