import { useId } from "react";
import { useTranslation } from "react-i18next";
import { readWholeNumber } from "../../../utils/numbers";
import { NumberField } from "../../elements/NumberField/NumberField";
import { SettingRow } from "../../elements/SettingRow/SettingRow";
import type { SettingsSectionProps } from "../sectionProps";

const SECTION = "script_run";
const DEFAULT_TIMEOUT = 30;
const DEFAULT_MAX_OUTPUT = 10000;

/** A positive whole number, or `fallback` for an absent, unreadable or zero one. */
const orDefault = (value: number | null | undefined, fallback: number): number =>
  typeof value === "number" && value !== 0 ? value : fallback;

/** The generated scripts' language, auto execution, time limit, output length and safety checks. */
export function ScriptRunSection({ settings, updateSettings }: SettingsSectionProps) {
  const { t } = useTranslation();
  const id = useId();
  const scriptRun: Partial<typeof settings.scriptRun> = settings.scriptRun ?? {};
  const write = (key: string, value: unknown) => updateSettings(SECTION, key, value);
  return (
    <section aria-label={t("settings.scriptRun.title")}>
      <div className="divide-y divide-base-300">
        <SettingRow
          name={t("settings.scriptRun.defaultLanguage")}
          description={t("settings.scriptRun.defaultLanguageDescription")}
          controlId={`${id}-language`}
        >
          <select
            id={`${id}-language`}
            className="select select-bordered select-sm w-32"
            value={scriptRun.defaultLanguage || "python"}
            onChange={(event) => write("defaultLanguage", event.target.value)}
          >
            <option value="python">{t("settings.scriptRun.python")}</option>
            <option value="javascript">{t("settings.scriptRun.javascript")}</option>
          </select>
        </SettingRow>
        <SettingRow
          name={t("settings.scriptRun.autoExecute")}
          description={t("settings.scriptRun.autoExecuteDescription")}
          controlId={`${id}-auto`}
        >
          <input
            id={`${id}-auto`}
            type="checkbox"
            className="toggle toggle-primary"
            checked={scriptRun.autoExecute === true}
            onChange={(event) => write("autoExecute", event.target.checked)}
          />
        </SettingRow>
        <SettingRow
          name={t("settings.scriptRun.executionTimeout")}
          description={t("settings.scriptRun.executionTimeoutDescription")}
          controlId={`${id}-timeout`}
        >
          <NumberField
            id={`${id}-timeout`}
            min={5}
            max={300}
            className="input input-bordered input-sm w-20"
            value={orDefault(scriptRun.timeoutSeconds, DEFAULT_TIMEOUT)}
            parse={readWholeNumber}
            onValueChange={(value) => write("timeoutSeconds", orDefault(value, DEFAULT_TIMEOUT))}
          />
        </SettingRow>
        <SettingRow
          name={t("settings.scriptRun.maxOutputLength")}
          description={t("settings.scriptRun.maxOutputLengthDescription")}
          controlId={`${id}-output`}
        >
          <NumberField
            id={`${id}-output`}
            min={1000}
            max={100000}
            step={1000}
            className="input input-bordered input-sm w-24"
            value={orDefault(scriptRun.maxOutputLength, DEFAULT_MAX_OUTPUT)}
            parse={readWholeNumber}
            onValueChange={(value) => write("maxOutputLength", orDefault(value, DEFAULT_MAX_OUTPUT))}
          />
        </SettingRow>
        <SettingRow
          name={t("settings.scriptRun.enableSafetyChecks")}
          description={t("settings.scriptRun.enableSafetyChecksDescription")}
          controlId={`${id}-safety`}
        >
          <input
            id={`${id}-safety`}
            type="checkbox"
            className="toggle toggle-primary"
            checked={scriptRun.enableSafetyChecks === true}
            onChange={(event) => write("enableSafetyChecks", event.target.checked)}
          />
        </SettingRow>
      </div>
    </section>
  );
}
