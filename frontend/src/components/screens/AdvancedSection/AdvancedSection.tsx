import { useId } from "react";
import { useTranslation } from "react-i18next";
import { readWholeNumber } from "../../../utils/numbers";
import { NumberField } from "../../elements/NumberField/NumberField";
import { SettingRow } from "../../elements/SettingRow/SettingRow";
import type { SettingsSectionProps } from "../sectionProps";

/** How many tools the launcher lists, and debug mode. */
export function AdvancedSection({ settings, updateSettings }: SettingsSectionProps) {
  const { t } = useTranslation();
  const id = useId();
  const advanced = settings.advanced;
  return (
    <section aria-label={t("settings.advanced.title")}>
      <div className="divide-y divide-base-300">
        <SettingRow
          name={t("settings.advanced.maxResults")}
          description={t("settings.advanced.maxResultsDescription")}
          controlId={`${id}-max`}
        >
          {/* A typed value outside the range is sent as typed; an empty one as null, which the store ignores. */}
          <NumberField
            id={`${id}-max`}
            min={1}
            max={20}
            className="input input-bordered input-sm w-16"
            value={typeof advanced.maxResults === "number" ? advanced.maxResults : null}
            parse={readWholeNumber}
            onValueChange={(value) => updateSettings("advanced", "maxResults", value)}
          />
        </SettingRow>
        <SettingRow
          name={t("settings.advanced.debugMode")}
          description={t("settings.advanced.debugModeDescription")}
          controlId={`${id}-debug`}
        >
          <input
            id={`${id}-debug`}
            type="checkbox"
            className="toggle toggle-primary"
            checked={advanced.debugMode === true}
            onChange={(event) => updateSettings("advanced", "debugMode", event.target.checked)}
          />
        </SettingRow>
      </div>
    </section>
  );
}
