import { useId } from "react";
import { useTranslation } from "react-i18next";
import { useLanguage } from "../../../contexts/LanguageProvider";
import { SettingRow } from "../../elements/SettingRow/SettingRow";
import type { SettingsSectionProps } from "../sectionProps";

const MODES = [
  { value: "launcher", label: "Launcher" },
  { value: "agent", label: "Agent" },
  { value: "vibe", label: "Vibe" },
] as const;

const RESULTS_MIN = 1;
const RESULTS_MAX = 60;

/** Language, default mode, auto execute and how long results show. */
export function GeneralSection({ settings, updateSettings }: SettingsSectionProps) {
  const { t } = useTranslation();
  const { currentLanguage, availableLanguages, changeLanguage } = useLanguage();
  const id = useId();
  const general = settings.general;
  const resultsTime = typeof general.resultsTime === "number" ? general.resultsTime : 0;
  // The slider stands at its end for a stored value outside its range (the default 0). A
  // controlled value the input would clamp leaves React believing it holds the unclamped
  // one, and the change event after each key press would then write the clamped value
  // over the one chosen.
  const sliderValue = Math.min(RESULTS_MAX, Math.max(RESULTS_MIN, resultsTime));
  return (
    <section aria-label={t("settings.general.title")}>
      <div className="divide-y divide-base-300">
        <SettingRow
          name={t("settings.general.language")}
          description={t("settings.general.languageDescription")}
          controlId={`${id}-language`}
        >
          <select
            id={`${id}-language`}
            className="select select-bordered select-sm w-40"
            value={currentLanguage}
            onChange={(event) => changeLanguage(event.target.value)}
          >
            {availableLanguages.map((language) => (
              <option key={language.code} value={language.code}>
                {language.nativeName}
              </option>
            ))}
          </select>
        </SettingRow>
        <SettingRow
          name={t("settings.general.defaultMode")}
          description={t("settings.general.defaultModeDescription")}
          controlId={`${id}-mode`}
        >
          <select
            id={`${id}-mode`}
            className="select select-bordered select-sm w-32"
            value={general.defaultMode}
            onChange={(event) => updateSettings("general", "defaultMode", event.target.value)}
          >
            {MODES.map((mode) => (
              <option key={mode.value} value={mode.value}>
                {mode.label}
              </option>
            ))}
          </select>
        </SettingRow>
        <SettingRow
          name={t("settings.general.autoExecute")}
          description={t("settings.general.autoExecuteDescription")}
          controlId={`${id}-auto`}
        >
          <input
            id={`${id}-auto`}
            type="checkbox"
            className="toggle toggle-primary"
            checked={general.autoExecute === true}
            onChange={(event) => updateSettings("general", "autoExecute", event.target.checked)}
          />
        </SettingRow>
        <SettingRow
          name={t("settings.general.resultsDisplayTime")}
          description={t("settings.general.resultsDisplayTimeDescription")}
          controlId={`${id}-results`}
        >
          <input
            id={`${id}-results`}
            type="range"
            min={RESULTS_MIN}
            max={RESULTS_MAX}
            step={1}
            className="range range-primary range-sm w-40"
            value={sliderValue}
            onChange={(event) => updateSettings("general", "resultsTime", Math.trunc(Number(event.target.value)))}
          />
          <span className="badge badge-neutral badge-sm w-10 justify-center">{`${resultsTime}s`}</span>
        </SettingRow>
      </div>
    </section>
  );
}
