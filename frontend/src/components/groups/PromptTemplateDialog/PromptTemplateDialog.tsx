import { useTranslation } from "react-i18next";
import {
  PROMPT_CATEGORIES,
  extractTemplateVariables,
  missingVariables,
  requiredVariables,
  variableDescription,
} from "../../../utils/prompts";
import { DialogProblem, SettingsDialog, TextField } from "../../elements/SettingsDialog/SettingsDialog";
import { TextBadge } from "../../elements/ClippedText/ClippedText";

export interface PromptTemplateForm {
  name: string;
  description: string;
  template: string;
  category: string;
  enabled: boolean;
}

export interface PromptTemplateDialogProps {
  isOpen: boolean;
  editing: boolean;
  form: PromptTemplateForm;
  /** Why the back end refused the last Add or Update. */
  refusal?: string | null;
  onChange: (form: PromptTemplateForm) => void;
  /** A new category while adding; the section puts that category's default text in. */
  onCategoryChange: (category: string) => void;
  onSubmit: () => void;
  onClose: () => void;
}

/** The form of one prompt template; its variable checks inform and block nothing. */
export function PromptTemplateDialog({
  isOpen,
  editing,
  form,
  refusal = null,
  onChange,
  onCategoryChange,
  onSubmit,
  onClose,
}: PromptTemplateDialogProps) {
  const { t } = useTranslation();
  const set = (changes: Partial<PromptTemplateForm>) => onChange({ ...form, ...changes });
  const used = extractTemplateVariables(form.template);
  const missing = missingVariables(form.category, form.template);
  return (
    <SettingsDialog
      isOpen={isOpen}
      onClose={onClose}
      title={editing ? t("settings.prompts.editPromptTemplate") : t("settings.prompts.addPromptTemplate")}
    >
        <div className="grid grid-cols-2 gap-3">
          <TextField
            label={t("settings.prompts.templateName")}
            placeholder={t("settings.prompts.templateNamePlaceholder")}
            value={form.name}
            onValueChange={(name) => set({ name })}
          />
          <label className="flex flex-col w-full">
            <span className="mb-1 text-xs font-medium">{t("settings.prompts.category")}</span>
            <select
              className="select select-bordered select-sm w-full"
              value={form.category}
              disabled={editing}
              onChange={(event) => onCategoryChange(event.target.value)}
            >
              {PROMPT_CATEGORIES.map((category) => (
                <option key={category.value} value={category.value}>
                  {t(category.label)}
                </option>
              ))}
            </select>
          </label>
        </div>
        <label className="flex flex-col w-full">
          <span className="mb-1 text-xs font-medium">{t("settings.prompts.description")}</span>
          <input
            type="text"
            className="input input-bordered input-sm w-full"
            placeholder={t("settings.prompts.descriptionPlaceholder")}
            value={form.description}
            onChange={(event) => set({ description: event.target.value })}
          />
        </label>
        <label className="flex flex-col w-full">
          <span className="mb-1 text-xs font-medium">{t("settings.prompts.template")}</span>
          <textarea
            className="textarea textarea-bordered h-32 w-full font-mono text-sm"
            placeholder={t("settings.prompts.templatePlaceholder")}
            value={form.template}
            onChange={(event) => set({ template: event.target.value })}
          />
        </label>
        {form.template.trim() !== "" && (
          <ul className="flex flex-wrap gap-1" aria-label={t("settings.prompts.vars")}>
            {used.map((name) => (
              <TextBadge as="li" key={`used-${name}`} className="badge-success" text={name} title={`Variable: {${name}}`} />
            ))}
            {missing.map((name) => (
              <TextBadge
                as="li"
                key={`missing-${name}`}
                className="badge-warning"
                text={name}
                title={`Missing: {${name}} - ${variableDescription(name)}`}
              />
            ))}
            {used.length === 0 &&
              requiredVariables(form.category).map((name) => (
                <TextBadge
                  as="li"
                  key={`required-${name}`}
                  className="badge-error"
                  text={name}
                  title={`Required: {${name}} - ${variableDescription(name)}`}
                />
              ))}
          </ul>
        )}
        <label className="label cursor-pointer justify-start gap-2">
          <input
            type="checkbox"
            className="checkbox checkbox-primary checkbox-sm"
            checked={form.enabled}
            onChange={(event) => set({ enabled: event.target.checked })}
          />
          <span className="text-sm">{t("settings.prompts.enableThisTemplate")}</span>
        </label>
        {refusal !== null && <DialogProblem>{t("settings.dialog.notSaved", { reason: refusal })}</DialogProblem>}
        <div className="flex justify-end gap-2">
          <button type="button" className="btn btn-ghost btn-sm" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary btn-sm" onClick={onSubmit}>
            {editing ? "Update" : "Add"}
          </button>
        </div>
    </SettingsDialog>
  );
}
