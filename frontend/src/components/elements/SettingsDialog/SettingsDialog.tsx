import { type ReactNode, useEffect } from "react";
import { useTranslation } from "react-i18next";

export interface SettingsDialogProps {
  isOpen: boolean;
  onClose: () => void;
  title: string;
  children: ReactNode;
}

/**
 * The frame of the settings editors: an overlay over the whole card with a centred,
 * scrolling panel whose header stays on top. A click beside the panel does nothing.
 * Escape closes an open dialog, before the page sees it (there it closes the window). The body
 * is no <form>: a form would run the browser's own checks on the editors' bounded number
 * and address fields (refusing values that are saved as typed) and send itself on Enter.
 */
export function SettingsDialog({ isOpen, onClose, title, children }: SettingsDialogProps) {
  const { t } = useTranslation();
  useEffect(() => {
    if (!isOpen) return undefined;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.isComposing) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      onClose();
    };
    // Capturing on the window runs before the page's own listener on the document.
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [isOpen, onClose]);
  if (!isOpen) return null;
  return (
    <div className="absolute inset-0 z-50 flex items-center justify-center rounded-2xl bg-black/50 backdrop-blur-sm">
      <div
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
        <div className="space-y-4 p-4">{children}</div>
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
