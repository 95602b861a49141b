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
