import { useId } from "react";
import { useTranslation } from "react-i18next";
import { useTheme } from "../../../contexts/ThemeProvider";
import { cn } from "../../../utils/cn";
import { availableThemes } from "../../../utils/themes";
import type { SettingsSectionProps } from "../sectionProps";

export const OPACITY_CHOICES = [50, 60, 70, 80, 90, 100] as const;

/** The colour theme and the windows' opacity. */
export function ThemeSection({ settings, updateSettings }: SettingsSectionProps) {
  const { t } = useTranslation();
  const { theme, setTheme } = useTheme();
  const id = useId();
  const current = availableThemes.find((entry) => entry.name === theme);
  return (
    <section aria-label={t("settings.theme.title")} className="space-y-6">
      <div>
        <h3 id={`${id}-theme-heading`} className="mb-2 text-sm font-semibold">
          {t("settings.theme.themeName")}
        </h3>
        <div className="flex items-center gap-3">
          <select
            aria-labelledby={`${id}-theme-heading`}
            className="select select-bordered select-sm w-48"
            value={theme}
            onChange={(event) => setTheme(event.target.value)}
          >
            {availableThemes.map((entry) => (
              <option key={entry.name} value={entry.name}>
                {entry.displayName}
              </option>
            ))}
          </select>
          <div className="flex items-center gap-2 rounded-lg border border-base-300 bg-base-200/50 px-3 py-1.5" aria-hidden="true">
            <span className="h-3 w-3 rounded-full bg-primary" title={t("settings.theme.primary")} />
            <span className="h-3 w-3 rounded-full bg-secondary" title={t("settings.theme.secondary")} />
            <span className="h-3 w-3 rounded-full bg-accent" title={t("settings.theme.accent")} />
            <span className="text-xs font-medium">{current?.displayName ?? ""}</span>
          </div>
        </div>
      </div>
      <div>
        <h3 id={`${id}-opacity-heading`} className="text-sm font-semibold">
          {t("settings.theme.windowOpacity")}
        </h3>
        <p className="mb-2 text-xs text-base-content/60">{t("settings.theme.windowOpacityDescription")}</p>
        <div role="group" aria-labelledby={`${id}-opacity-heading`} className="flex flex-wrap gap-2">
          {OPACITY_CHOICES.map((value) => {
            const chosen = settings.appearance.opacity === value;
            return (
              <button
                key={value}
                type="button"
                aria-pressed={chosen}
                className={cn("btn btn-sm", chosen ? "btn-primary" : "btn-outline")}
                onClick={() => updateSettings("appearance", "opacity", value)}
              >
                {`${value}%`}
              </button>
            );
          })}
        </div>
      </div>
    </section>
  );
}
