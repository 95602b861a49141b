import { useOpacity } from "../../../hooks/useOpacity";
import { cn } from "../../../utils/cn";

export interface WindowHeadingProps {
  /** The window's name, already translated. */
  title: string;
}

/** A window's surface at the chosen opacity, showing the window's name. */
export function WindowHeading({ title }: WindowHeadingProps) {
  const { classes } = useOpacity();
  return (
    <section
      className={cn(
        "flex h-full w-full items-center justify-center rounded-box text-base-content",
        `bg-base-100${classes.main}`,
      )}
    >
      <h1 className="text-2xl font-semibold">{title}</h1>
    </section>
  );
}
