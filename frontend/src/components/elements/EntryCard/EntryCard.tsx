import type { ReactNode } from "react";
import { SquarePen, Trash2 } from "lucide-react";
import { useOpacity } from "../../../hooks/useOpacity";
import { cn } from "../../../utils/cn";
import { ClippedText } from "../ClippedText/ClippedText";

export type DotTone = "success" | "warning" | "error" | "muted";

const DOTS: Record<DotTone, string> = {
  success: "bg-success",
  warning: "bg-warning",
  error: "bg-error",
  muted: "bg-base-300",
};

export interface EntryCardProps {
  title: string;
  dot: DotTone;
  /** Text of the dot for assistive technology, e.g. the entry's state. */
  dotLabel: string;
  pulsing?: boolean;
  badges: ReactNode;
  actions: ReactNode;
  /** A line under the badges, e.g. why the entry does not work. */
  detail?: ReactNode;
}

/** One entry of an editor's list: its name and status dot, its badges and its controls. */
export function EntryCard({ title, dot, dotLabel, pulsing = false, badges, actions, detail }: EntryCardProps) {
  const { classes } = useOpacity();
  return (
    <li
      aria-label={title}
      className={cn("rounded-lg border p-3", `bg-base-100${classes.tertiary}`, `border-base-300${classes.accent}`)}
    >
      <div className="flex items-center justify-between gap-2">
        <ClippedText className="text-sm font-medium" text={title} />
        <span
          role="img"
          aria-label={dotLabel}
          className={cn("h-3 w-3 shrink-0 rounded-full", DOTS[dot], pulsing && "animate-pulse")}
        />
      </div>
      <div className="mt-2 flex items-center justify-between gap-2">
        <div className="flex min-w-0 flex-wrap items-center gap-1">{badges}</div>
        <div className="flex shrink-0 items-center gap-1">{actions}</div>
      </div>
      {detail}
    </li>
  );
}

export interface EntryActionsProps {
  /** Accessible name of the switch. */
  toggleLabel: string;
  checked: boolean;
  onToggle: () => void;
  /** Edit and delete buttons; left out for entries that cannot be changed. */
  edit?: { label: string; onEdit: () => void; deleteLabel: string; onRemove: () => void };
}

/** The switch, edit and delete controls an editor's entry carries. */
export function EntryActions({ toggleLabel, checked, onToggle, edit }: EntryActionsProps) {
  return (
    <>
      <input
        type="checkbox"
        className="toggle toggle-primary toggle-sm"
        aria-label={toggleLabel}
        checked={checked}
        onChange={onToggle}
      />
      {edit && (
        <>
          <button
            type="button"
            className="btn btn-ghost btn-xs btn-square"
            title={edit.label}
            aria-label={edit.label}
            onClick={edit.onEdit}
          >
            <SquarePen size={14} aria-hidden="true" />
          </button>
          <button
            type="button"
            className="btn btn-ghost btn-xs btn-square text-error"
            title={edit.deleteLabel}
            aria-label={edit.deleteLabel}
            onClick={edit.onRemove}
          >
            <Trash2 size={14} aria-hidden="true" />
          </button>
        </>
      )}
    </>
  );
}
