import type { ElementType } from "react";
import { cn } from "../../../utils/cn";

export interface ClippedTextProps {
  text: string;
  /** The tooltip; the whole text unless given. */
  title?: string;
  className?: string;
}

/**
 * A text from the user or a peer on one line: cut with an ellipsis where its box ends, the
 * whole text its tooltip. Its box may shrink to nothing, so a long name without spaces never
 * widens what holds it or pushes the controls beside it away.
 */
export function ClippedText({ text, title = text, className }: ClippedTextProps) {
  return (
    <span className={cn("min-w-0 truncate", className)} title={title}>
      {text}
    </span>
  );
}

export interface TextBadgeProps extends ClippedTextProps {
  /** The badge's element: a list's badges are items. */
  as?: ElementType;
}

/** A small badge holding such a text: never wider than its container (or its own max-w class). */
export function TextBadge({ text, title = text, className, as: Element = "span" }: TextBadgeProps) {
  return (
    <Element className={cn("badge badge-sm max-w-full", className)} title={title}>
      <span className="min-w-0 truncate">{text}</span>
    </Element>
  );
}
