import { useCallback, useLayoutEffect, useState } from "react";

/**
 * Tells a `mousemove` that moved the pointer from one that only came with a change under a
 * resting pointer. WebKit reports a row appearing, or the window growing or being shown,
 * under the pointer as the pointer entering it: a `mouseover` and a `mousemove` at the spot
 * where it already was, with no movement given (`movementX` is always 0 there).
 *
 * An event moved the pointer when its screen position differs from the last one seen. Where
 * the page could not follow the pointer (it left the window, the window shrank away from it,
 * or was hidden or lost the focus), the next position only starts the count again.
 *
 * The returned function answers for events already dispatched to the page's window, so it
 * serves the handlers of any element while the component is mounted.
 */
export function usePointerMoved(): (event: MouseEvent) => boolean {
  const [moves] = useState(() => new WeakSet<MouseEvent>());
  // A layout effect: listening before the page can be painted, so the first event under a
  // resting pointer is seen as such.
  useLayoutEffect(() => {
    let last: { x: number; y: number } | null = null;
    const forget = (): void => {
      last = null;
    };
    const onMove = (event: MouseEvent): void => {
      const inside =
        event.clientX >= 0 && event.clientY >= 0 && event.clientX < window.innerWidth && event.clientY < window.innerHeight;
      if (!inside) {
        last = null;
        return;
      }
      if (last !== null && (last.x !== event.screenX || last.y !== event.screenY)) moves.add(event);
      last = { x: event.screenX, y: event.screenY };
    };
    const onOut = (event: MouseEvent): void => {
      if (event.relatedTarget === null) last = null;
    };
    // Capture on the window runs before any element's handler sees the event.
    window.addEventListener("mousemove", onMove, true);
    window.addEventListener("mouseout", onOut, true);
    window.addEventListener("blur", forget);
    document.addEventListener("visibilitychange", forget);
    return () => {
      window.removeEventListener("mousemove", onMove, true);
      window.removeEventListener("mouseout", onOut, true);
      window.removeEventListener("blur", forget);
      document.removeEventListener("visibilitychange", forget);
    };
  }, [moves]);
  return useCallback((event: MouseEvent) => moves.has(event), [moves]);
}
