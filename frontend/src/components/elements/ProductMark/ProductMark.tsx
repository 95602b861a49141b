export interface ProductMarkProps {
  /** Width and height in pixels. */
  size?: number;
  className?: string;
}

// A square with continuous-curvature corners, straight between 356 and 669 on each side.
const SQUARE =
  "M356 96H669C860 96 928 164 928 356V669C928 860 860 928 669 928H356C164 928 96 860 96 669V356C96 164 164 96 356 96Z";

/**
 * The product's mark in the theme's primary colour: the square split by a rising band,
 * the part above the diagonal lighter than the rest.
 */
export function ProductMark({ size = 24, className }: ProductMarkProps) {
  return (
    <svg viewBox="0 0 1024 1024" width={size} height={size} className={className} aria-hidden="true" focusable="false">
      <defs>
        {/* Both stops at one offset: a hard edge along the diagonal. */}
        <linearGradient id="velkinGrad" gradientTransform="rotate(135)">
          <stop offset="0%" stopOpacity={0.75} className="[stop-color:var(--color-primary)]" />
          <stop offset="0%" stopOpacity={1} className="[stop-color:var(--color-primary)]" />
        </linearGradient>
        <mask id="split-mask">
          <rect x="0" y="0" width="1024" height="1024" fill="white" />
          <polygon points="95,600 929,240 929,600 95,720" fill="black" />
        </mask>
      </defs>
      <path d={SQUARE} fill="url(#velkinGrad)" mask="url(#split-mask)" />
    </svg>
  );
}
