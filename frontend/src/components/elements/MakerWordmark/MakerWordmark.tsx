export interface MakerWordmarkProps {
  /** Height in pixels; the width follows the 750:128 drawing. */
  size?: number;
  className?: string;
}

const ASPECT = 750 / 128;

/**
 * The maker's wordmark: its mark and name in the theme's primary colour. The lettering is
 * set through presentation attributes in the page's own fonts: the page's security policy
 * allows no embedded (data:) font.
 */
export function MakerWordmark({ size = 24, className }: MakerWordmarkProps) {
  const text = { fontFamily: "'Noto Sans', sans-serif", fontStyle: "italic", fontWeight: 900 } as const;
  return (
    <svg
      viewBox="0 0 750 128"
      height={size}
      width={size * ASPECT}
      className={className}
      aria-hidden="true"
      focusable="false"
    >
      <defs>
        <linearGradient id="wendrelGrad" gradientTransform="rotate(135)">
          <stop offset="0%" stopOpacity={0.75} className="[stop-color:var(--color-primary)]" />
          <stop offset="0%" stopOpacity={1} className="[stop-color:var(--color-primary)]" />
        </linearGradient>
      </defs>
      <rect x="0" y="0" width="128" height="128" className="fill-base-100" />
      <path d="M8 8H120V32L8 80ZM8 96L120 80V120H8Z" fill="url(#wendrelGrad)" />
      <text x="160" y="110" fontSize="120" fillOpacity={0.75} className="fill-primary" {...text}>
        Wendrel
      </text>
      <text x="600" y="32" fontSize="36" fillOpacity={0.75} className="fill-primary" {...text}>
        .ai
      </text>
    </svg>
  );
}
