import { Settings } from "lucide-react";
import { useTranslation } from "react-i18next";

export interface ComingSoonSectionProps {
  /** The section's title, already translated. */
  sectionName: string;
}

/** A section whose options are still to come. */
export function ComingSoonSection({ sectionName }: ComingSoonSectionProps) {
  const { t } = useTranslation();
  return (
    <section className="flex flex-col items-center justify-center gap-3 py-16 text-center">
      <div className="flex h-10 w-10 items-center justify-center rounded-full bg-primary/10 text-primary">
        <Settings size={20} aria-hidden="true" />
      </div>
      <h2 className="text-lg font-bold">{sectionName}</h2>
      <p className="text-sm text-base-content/60">{t("placeholders.featuresComingSoon")}</p>
      <span className="badge badge-primary badge-outline">{t("placeholders.comingSoon")}</span>
    </section>
  );
}
