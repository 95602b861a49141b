import type { ReactNode } from "react";
import { cn } from "../../../utils/cn";

export type KbdSize = "xs" | "sm";
export type KbdVariant = "default" | "filled" | "hover-aware";
export type KbdColor = "primary" | "error";

export interface KbdProps {
  children: ReactNode;
  size?: KbdSize;
  variant?: KbdVariant;
  /** Colour of the "filled" and "hover-aware" variants. */
  color?: KbdColor;
  className?: string;
}

const SIZES: Record<KbdSize, string> = {
  xs: "kbd-xs text-[10px] px-1.5 py-0.5",
  sm: "kbd-sm text-xs px-2 py-1",
};

// Written out whole so that the style sheet's scanner finds every class.
const COLOURED: Record<Exclude<KbdVariant, "default">, Record<KbdColor, string>> = {
  filled: {
    primary: "bg-primary-content text-primary border-primary/20",
    error: "bg-error-content text-error border-error/20",
  },
  "hover-aware": {
    primary:
      "bg-primary/10 text-primary border-primary/30 group-hover:bg-primary-content group-hover:text-primary group-hover:border-primary/20",
    error:
      "bg-error/10 text-error border-error/30 group-hover:bg-error-content group-hover:text-error group-hover:border-error/20",
  },
};

/** A key badge. "hover-aware" takes the filled look while the enclosing `group` is hovered. */
export function Kbd({ children, size = "sm", variant = "default", color = "primary", className }: KbdProps) {
  const variantClasses = variant === "default" ? "bg-base-200 text-base-content border-base-300" : COLOURED[variant][color];
  return (
    <kbd className={cn("kbd font-mono font-medium border transition-colors duration-200", SIZES[size], variantClasses, className)}>
      {children}
    </kbd>
  );
}
