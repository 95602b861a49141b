import { type ReactNode, useEffect, useLayoutEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { cn } from "../../../utils/cn";

export interface SettingsDialogProps {
  isOpen: boolean;
  onClose: () => void;
  title: string;
  children: ReactNode;
}

const CONTROLS = 'a[href], button, input:not([type="hidden"]), select, textarea, [tabindex]';

const isShown = (element: HTMLElement): boolean =>
  typeof element.checkVisibility === "function"
    ? element.checkVisibility({ checkVisibilityCSS: true, visibilityProperty: true })
    : element.closest("[hidden]") === null;

/** The controls Tab stops at inside `root`, in document order: enabled, shown, in the tab order. */
function tabStopsIn(root: Element): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CONTROLS)].filter(
    (element) => element.tabIndex >= 0 && !element.matches(":disabled") && isShown(element),
  );
}

/**
 * Makes every element of the page but `keep` and its ancestors inert, those added later
 * too, so that nothing behind it takes the focus, a click or a key. Returns the undoing,
 * which leaves elements that were inert before as they were.
 */
function inertAround(keep: Element): () => void {
  const ancestors: Element[] = [];
  for (let node = keep.parentElement; node !== null && node !== document.documentElement; node = node.parentElement) {
    ancestors.push(node);
  }
  const path = new Set<Node>([keep, ...ancestors]);
  const made: Element[] = [];
  const mark = (node: Node) => {
    if (!(node instanceof HTMLElement) || path.has(node) || node.hasAttribute("inert")) return;
    node.setAttribute("inert", "");
    made.push(node);
  };
  for (const parent of ancestors) for (const child of parent.children) mark(child);
  const observer = new MutationObserver((records) => {
    for (const record of records) record.addedNodes.forEach(mark);
  });
  for (const parent of ancestors) observer.observe(parent, { childList: true });
  return () => {
    observer.disconnect();
    for (const element of made) element.removeAttribute("inert");
  };
}

/**
 * The frame of the settings editors: an overlay over the whole card with a centred,
 * scrolling panel whose header stays on top. While it is open it keeps the keyboard: the
 * first field of its body has the focus, Tab and Shift+Tab wrap around its controls, and the
 * page behind is inert (no focus, clicks or keys); a click beside the panel does nothing,
 * and leaves the focus where it was. On closing, the focus goes back to the control that
 * had it when the dialog opened. Escape closes an open dialog, before the page sees it
 * (there it closes the window). The body is no <form>: a form would run the browser's own
 * checks on the editors' bounded number and address fields and send itself on Enter.
 *
 * Not a native modal <dialog>: that sits in the top layer over the whole window rather than
 * the card, and its Tab order runs out of the page.
 */
export function SettingsDialog({ isOpen, onClose, title, children }: SettingsDialogProps) {
  const { t } = useTranslation();
  const overlay = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const opener = useRef<Element | null>(null);
  const close = useRef(onClose);
  useEffect(() => {
    close.current = onClose;
  });

  // Before the dialog is first drawn: no key typed once it shows reaches the page behind.
  useLayoutEffect(() => {
    const [frame, box, content] = [overlay.current, panel.current, body.current];
    if (!isOpen || frame === null || box === null || content === null) return undefined;
    const focused = document.activeElement;
    if (focused !== null && !box.contains(focused)) opener.current = focused;
    const undo = inertAround(frame);
    (tabStopsIn(content)[0] ?? tabStopsIn(box)[0])?.focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.isComposing) return;
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopImmediatePropagation();
        close.current();
        return;
      }
      // WebKitGTK names Shift+Tab (the ISO_Left_Tab key) "Unidentified"; its code is Tab.
      const tab = event.key === "Tab" || (event.key === "Unidentified" && event.code === "Tab");
      if (!tab || event.ctrlKey || event.altKey || event.metaKey) return;
      // Between two controls the browser moves the focus as usual; at either end, or from
      // outside the panel, it wraps.
      const stops = tabStopsIn(box);
      const at = stops.indexOf(document.activeElement as HTMLElement);
      const last = stops.length - 1;
      const to = at < 0 ? (event.shiftKey ? last : 0) : event.shiftKey ? (at === 0 ? last : null) : at === last ? 0 : null;
      if (stops.length === 0 || to !== null) event.preventDefault();
      if (to !== null) stops[to]?.focus();
    };
    // A press beside the panel (on the overlay, or on the page behind, which passes it to the
    // page's root) would take the focus from the dialog.
    const onMouseDown = (event: MouseEvent) => {
      if (!(event.target instanceof Node) || !box.contains(event.target)) event.preventDefault();
    };
    // Capturing on the window runs before the page's own listener on the document.
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("mousedown", onMouseDown, true);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("mousedown", onMouseDown, true);
      undo();
      const back = opener.current;
      // Not when the effect only runs again (the development build's double run): the
      // focus is in the dialog then.
      if (back instanceof HTMLElement && back.isConnected && !box.contains(document.activeElement)) {
        opener.current = null;
        back.focus();
      }
    };
  }, [isOpen]);

  if (!isOpen) return null;
  return (
    <div
      ref={overlay}
      className="absolute inset-0 z-50 flex items-center justify-center rounded-2xl bg-black/50 backdrop-blur-sm"
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        className="max-h-[85vh] w-[calc(100%-2rem)] max-w-xl overflow-y-auto rounded-box bg-base-100 text-base-content shadow-xl"
      >
        <div className="sticky top-0 z-10 flex items-center justify-between border-b border-base-300 bg-base-100 px-4 py-3">
          <h3 className="text-base font-semibold">{title}</h3>
          <button type="button" className="btn btn-circle btn-ghost btn-sm" aria-label={t("common.close")} onClick={onClose}>
            ✕
          </button>
        </div>
        <div ref={body} className="space-y-4 p-4">
          {children}
        </div>
      </div>
    </div>
  );
}

export interface TextFieldProps {
  label: string;
  type?: "text" | "url" | "password";
  placeholder: string;
  value: string;
  onValueChange: (value: string) => void;
}

/** A labelled one-line text input of an editor's form. */
export function TextField({ label, type = "text", placeholder, value, onValueChange }: TextFieldProps) {
  return (
    <label className="flex flex-col w-full">
      <span className="mb-1 text-xs font-medium">{label}</span>
      <input
        type={type}
        className="input input-bordered input-sm w-full"
        placeholder={placeholder}
        value={value}
        onChange={(event) => onValueChange(event.target.value)}
      />
    </label>
  );
}

/** Why what the dialog holds cannot be stored, in the error colour; `id` lets a field name it. */
export function DialogProblem({ id, className, children }: { id?: string; className?: string; children: ReactNode }) {
  return (
    <p id={id} role="alert" className={cn("text-sm text-error", className)}>
      {children}
    </p>
  );
}
