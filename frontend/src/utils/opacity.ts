// Opacity steps of the translucent surfaces, from the setting `appearance.opacity`.

export const DEFAULT_OPACITY = 95;
export const MIN_OPACITY = 50;
export const MAX_OPACITY = 100;

export interface OpacityLevels {
  /** The main surface of a window's panel. */
  main: number;
  /** Secondary surfaces and text. */
  secondary: number;
  /** Cards and chips inside a panel. */
  tertiary: number;
  /** Hovered rows. */
  hover: number;
  /** Borders. */
  border: number;
  /** Borders of cards and chips. */
  accent: number;
}

export type OpacityLevel = keyof OpacityLevels;

/** Suffixes such as "/85" to append to a colour class, one per level. */
export type OpacityClasses = Record<OpacityLevel, string>;

export const OPACITY_LEVELS: readonly OpacityLevel[] = ["main", "secondary", "tertiary", "hover", "border", "accent"];

export function getOpacityLevels(percentage: number): OpacityLevels {
  const s = Math.min(MAX_OPACITY, Math.max(MIN_OPACITY, percentage));
  return {
    main: s,
    secondary: Math.max(70, s - 10),
    tertiary: Math.max(60, s - 20),
    hover: Math.min(100, s + 5),
    border: Math.max(50, s - 15),
    accent: Math.max(40, s - 25),
  };
}

export function getOpacityClasses(percentage: number): OpacityClasses {
  const levels = getOpacityLevels(percentage);
  const suffix = (level: OpacityLevel): string => `/${Math.round(levels[level])}`;
  return {
    main: suffix("main"),
    secondary: suffix("secondary"),
    tertiary: suffix("tertiary"),
    hover: suffix("hover"),
    border: suffix("border"),
    accent: suffix("accent"),
  };
}

/**
 * The colour classes the views join with a level's suffix. The style sheet lists each of
 * them at every value a stored multiple of 5 can give (see src/styles/index.css).
 */
export const COMPOSED_OPACITY_CLASSES: readonly (readonly [colourClass: string, level: OpacityLevel])[] = [
  ["bg-base-100", "main"],
  ["bg-base-100", "tertiary"],
  ["bg-base-200", "secondary"],
  ["bg-base-300", "secondary"],
  ["bg-base-300", "tertiary"],
  ["border-base-300", "border"],
  ["border-base-300", "accent"],
  ["border-base-content", "accent"],
  ["hover:bg-base-200", "hover"],
  ["text-base-content", "secondary"],
];
