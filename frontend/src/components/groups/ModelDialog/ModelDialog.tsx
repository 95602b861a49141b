import { useId } from "react";
import { useTranslation } from "react-i18next";
import {
  AZURE_API_VERSION,
  type ModelFields,
  type ModelNumberField,
  PROVIDERS,
  isObject,
  providerSpec,
} from "../../../utils/models";
import { type RangeProblem, readDecimalNumber, readWholeNumber } from "../../../utils/numbers";
import { cn } from "../../../utils/cn";
import { NumberField } from "../../elements/NumberField/NumberField";
import { DialogProblem, SettingsDialog, TextField } from "../../elements/SettingsDialog/SettingsDialog";

export interface ModelDialogProps {
  isOpen: boolean;
  /** Editing an entry (Update) rather than adding one (Add). */
  editing: boolean;
  form: ModelFields;
  /** The number fields whose values cannot be stored, each marked with the range it takes. */
  problems?: Partial<Record<ModelNumberField, RangeProblem>>;
  /** Why the back end refused the last Add or Update. */
  refusal?: string | null;
  onChange: (form: ModelFields) => void;
  onSubmit: () => void;
  onClose: () => void;
}

/** The form of one model entry; only numbers the store cannot take are refused. */
export function ModelDialog({
  isOpen,
  editing,
  form,
  problems = {},
  refusal = null,
  onChange,
  onSubmit,
  onClose,
}: ModelDialogProps) {
  const { t } = useTranslation();
  const id = useId();
  const spec = providerSpec(form.provider);
  const config = isObject(form.config) ? form.config : {};
  const set = (changes: Partial<ModelFields>) => onChange({ ...form, ...changes });
  const setConfig = (key: string, value: string) => set({ config: { ...config, [key]: value } });
  const text = (value: unknown): string => (typeof value === "string" ? value : "");
  const numbers = [
    { field: "temperature", label: t("settings.models.temp") },
    { field: "maxTokens", label: t("settings.models.maxTokens") },
  ] as const;
  const problemOf = (field: ModelNumberField) => problems[field];
  const marked = (field: ModelNumberField) =>
    problemOf(field) === undefined ? {} : { "aria-invalid": true, "aria-describedby": `${id}-${field}-problem` };

  return (
    <SettingsDialog
      isOpen={isOpen}
      onClose={onClose}
      title={editing ? t("settings.models.editModel") : t("settings.models.addModel")}
    >
        <div className="grid grid-cols-2 gap-3">
          <TextField
            label={t("settings.models.modelName")}
            placeholder={t("settings.models.modelNamePlaceholder")}
            value={form.name}
            onValueChange={(name) => set({ name })}
          />
          <label className="flex flex-col w-full">
            <span className="mb-1 text-xs font-medium">{t("settings.models.provider")}</span>
            <select
              className="select select-bordered select-sm w-full"
              value={form.provider}
              // Another provider starts from its defaults; name, switch and numbers stay.
              onChange={(event) =>
                set({ provider: event.target.value, config: providerSpec(event.target.value)?.defaults() ?? {} })
              }
            >
              {PROVIDERS.map((provider) => (
                <option key={provider.tag} value={provider.tag}>
                  {provider.label}
                </option>
              ))}
            </select>
          </label>
          {spec?.fields.map((field) => {
            const value = text(config[field.key]);
            const shown = field.key === "api_version" && value === "" && form.provider === "azure" ? AZURE_API_VERSION : value;
            return (
              <label key={field.key} className={cn("flex flex-col w-full", field.wide === true && "col-span-2")}>
                <span className="mb-1 text-xs font-medium">{t(field.label)}</span>
                <input
                  type={field.input}
                  autoComplete="off"
                  className="input input-bordered input-sm w-full"
                  placeholder={field.placeholderKey === true ? t(field.placeholder) : field.placeholder}
                  value={shown}
                  onChange={(event) => setConfig(field.key, event.target.value)}
                />
              </label>
            );
          })}
        </div>

        <div className="divider my-0" />
        <div>
          <h4 className="mb-2 text-xs font-semibold">{t("settings.models.modelConfiguration")}</h4>
          <div className="grid grid-cols-6 gap-3">
            <label className="flex flex-col col-span-2">
              <span className="mb-1 text-xs">{t("settings.models.temp")}</span>
              <NumberField
                id={`${id}-temp`}
                min={0}
                max={2}
                step={0.1}
                className={cn("input input-bordered input-xs w-full", problemOf("temperature") && "input-error")}
                {...marked("temperature")}
                value={form.temperature}
                parse={readDecimalNumber}
                onValueChange={(temperature) => set({ temperature })}
              />
            </label>
            <label className="flex flex-col col-span-2">
              <span className="mb-1 text-xs">{t("settings.models.maxTokens")}</span>
              <NumberField
                id={`${id}-tokens`}
                min={1}
                max={8000}
                className={cn("input input-bordered input-xs w-full", problemOf("maxTokens") && "input-error")}
                {...marked("maxTokens")}
                value={form.maxTokens}
                parse={readWholeNumber}
                onValueChange={(maxTokens) => set({ maxTokens })}
              />
            </label>
          </div>
          {numbers.map(({ field, label }) => {
            const problem = problemOf(field);
            return (
              problem && (
                <DialogProblem key={field} id={`${id}-${field}-problem`} className="mt-2">
                  {t(problem.key, { field: label, min: problem.min, max: problem.max })}
                </DialogProblem>
              )
            );
          })}
        </div>

        {refusal !== null && <DialogProblem>{t("settings.dialog.notSaved", { reason: refusal })}</DialogProblem>}
        <div className="divider my-0" />
        <div className="flex items-center justify-between gap-3">
          <label className="label cursor-pointer gap-2">
            <input
              type="checkbox"
              className="checkbox checkbox-primary checkbox-sm"
              checked={form.enabled}
              onChange={(event) => set({ enabled: event.target.checked })}
            />
            <span className="text-sm">{t("settings.models.enableThisModel")}</span>
          </label>
          <div className="flex gap-2">
            <button type="button" className="btn btn-ghost btn-sm" onClick={onClose}>
              {t("settings.models.cancel")}
            </button>
            <button type="button" className="btn btn-primary btn-sm" onClick={onSubmit}>
              {editing ? t("settings.models.update") : t("settings.models.add")}
            </button>
          </div>
        </div>
    </SettingsDialog>
  );
}
