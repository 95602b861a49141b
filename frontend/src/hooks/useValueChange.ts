import { useState } from "react";

/**
 * Calls `onChange` during render when `value` differs from the value of the previous
 * render, so state derived from a prop is reset without an effect (and without a frame
 * showing the stale state).
 */
export function useValueChange<T>(value: T, onChange: (value: T, previous: T) => void): void {
  const [previous, setPrevious] = useState(value);
  if (!Object.is(previous, value)) {
    setPrevious(value);
    onChange(value, previous);
  }
}
