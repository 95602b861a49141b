import { type ChangeEvent, type KeyboardEvent, type MouseEvent, useRef } from "react";

const controlOf = (target: EventTarget | null, selector: string): Element | null =>
  target instanceof Element ? target.closest(selector) : null;

// What a click works without keeping the keyboard: buttons, and the rows of a list that a click runs.
const CLICKED = "button, [role='option']";

/**
 * Handlers for an element that holds a window's own controls: a mouse click on one of its
 * buttons or list rows, or a choice made with the mouse in one of its selects, gives the
 * keyboard back to the element `focus` focuses, so that typing goes on where the user types.
 * A button or row pressed with the mouse never takes the focus; a control used from the keyboard keeps it, so Tab
 * still walks the controls.
 */
export function useFocusReturn(focus: () => void) {
  // Whether the select last came to the pointer, not to the keys.
  const pointerChoice = useRef(false);
  return {
    onMouseDown(event: MouseEvent) {
      if (controlOf(event.target, CLICKED) !== null) event.preventDefault();
      pointerChoice.current = controlOf(event.target, "select") !== null;
    },
    onKeyDown(event: KeyboardEvent) {
      if (controlOf(event.target, "select") === null || !pointerChoice.current) return;
      pointerChoice.current = false;
      // A select opened with the mouse and closed without a new choice (the same model, or
      // none) keeps the focus: a letter typed next belongs to the request, not to the select's
      // search by initial, which would choose another model. The keys that work a select stay
      // with it.
      const typed = event.key.length === 1 && event.key !== " " && !event.ctrlKey && !event.metaKey && !event.altKey;
      if (typed) focus();
    },
    onClick(event: MouseEvent) {
      // A click the keyboard made (Enter or Space on a button) has no pointer presses.
      if (event.detail > 0 && controlOf(event.target, CLICKED) !== null) focus();
    },
    onChange(event: ChangeEvent) {
      if (event.target instanceof HTMLSelectElement && pointerChoice.current) {
        pointerChoice.current = false;
        // WebKitGTK's popup of a select is a toolkit menu that holds the window's focus until
        // it closes, after the choice arrives: focus moved before then leaves the select drawn
        // as focused, so it moves once the page has the focus back.
        if (document.hasFocus()) focus();
        else window.addEventListener("focus", focus, { once: true });
      }
    },
  };
}
