import type { ReactNode } from "react";

export interface SettingRowProps {
  /** The setting's name; labels the control whose id is `controlId`. */
  name: string;
  description: string;
  controlId: string;
  children: ReactNode;
}

/** One setting: its name and description beside its control. */
export function SettingRow({ name, description, controlId, children }: SettingRowProps) {
  return (
    <div className="flex items-center justify-between gap-4 py-3">
      <div className="min-w-0">
        <label htmlFor={controlId} className="block text-sm font-semibold">
          {name}
        </label>
        <p className="text-xs text-base-content/60">{description}</p>
      </div>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}
