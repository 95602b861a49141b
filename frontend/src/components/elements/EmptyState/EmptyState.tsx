import type { LucideIcon } from "lucide-react";

export interface EmptyStateProps {
  icon: LucideIcon;
  title: string;
  description?: string;
  badge?: string;
}

/** A centred block for a list without entries, or a section without content. */
export function EmptyState({ icon: Icon, title, description, badge }: EmptyStateProps) {
  return (
    <div className="flex flex-col items-center justify-center gap-2 py-10 text-center">
      <div className="flex h-10 w-10 items-center justify-center rounded-full bg-primary/10 text-primary">
        <Icon size={20} aria-hidden="true" />
      </div>
      <h3 className="text-base font-semibold">{title}</h3>
      {description !== undefined && <p className="max-w-sm text-sm text-base-content/60">{description}</p>}
      {badge !== undefined && <span className="badge badge-primary badge-outline badge-sm">{badge}</span>}
    </div>
  );
}
