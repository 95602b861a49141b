import { MessageCircle, Plus } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { SaveResult } from "../../../services/settingsPage";
import type { PromptTemplate, SettingsData } from "../../../types/settings";
import {
  DEFAULT_PROMPT_CATEGORY,
  type PromptTemplateFields,
  categoryBadge,
  extractTemplateVariables,
  missingVariables,
} from "../../../utils/prompts";
import { useValueChange } from "../../../hooks/useValueChange";
import { redactForLog } from "../../../utils/redact";
import { EmptyState } from "../../elements/EmptyState/EmptyState";
import { EntryActions, EntryCard } from "../../elements/EntryCard/EntryCard";
import { type PromptTemplateForm, PromptTemplateDialog } from "../../groups/PromptTemplateDialog/PromptTemplateDialog";
import { TextBadge } from "../../elements/ClippedText/ClippedText";

export interface PromptsSectionProps {
  settings: SettingsData;
  /** Resolve once the templates are stored or refused. */
  addPromptTemplate: (fields: PromptTemplateFields) => Promise<SaveResult>;
  updatePromptTemplate: (id: string, changes: Partial<PromptTemplateFields>) => Promise<SaveResult>;
  removePromptTemplate: (id: string) => void;
  togglePromptTemplateEnabled: (id: string) => void;
  /** The default text of each category (the prompt files beside the program). */
  loadDefaultTemplates: () => Promise<Record<string, string>>;
}

const emptyForm = (): PromptTemplateForm => ({
  name: "",
  description: "",
  template: "",
  category: DEFAULT_PROMPT_CATEGORY,
  enabled: true,
});

/** The custom prompt templates, with the variables each category needs. */
export function PromptsSection({
  settings,
  addPromptTemplate,
  updatePromptTemplate,
  removePromptTemplate,
  togglePromptTemplateEnabled,
  loadDefaultTemplates,
}: PromptsSectionProps) {
  const { t } = useTranslation();
  const [defaults, setDefaults] = useState<Record<string, string>>({});
  const [isOpen, setOpen] = useState(false);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [form, setForm] = useState<PromptTemplateForm>(emptyForm);
  const [refusal, setRefusal] = useState<string | null>(null);
  const saving = useRef(false);

  useEffect(() => {
    let shown = true;
    loadDefaultTemplates().then(
      (texts) => {
        if (shown) setDefaults(texts ?? {});
      },
      (error: unknown) => {
        console.error("[PromptsSection] Failed to load default prompt templates", redactForLog(error));
      },
    );
    return () => {
      shown = false;
    };
  }, [loadDefaultTemplates]);

  const defaultText = (category: string, texts: Record<string, string> = defaults): string => {
    const text = texts[category];
    return typeof text === "string" ? text : "";
  };
  // Texts that arrive while a new template's dialog still shows the untouched default
  // (empty until then) take its place.
  useValueChange(defaults, (next, previous) => {
    if (isOpen && editingId === null && form.template === defaultText(form.category, previous)) {
      setForm({ ...form, template: defaultText(form.category, next) });
    }
  });
  const templates = Object.values(settings.prompts?.customTemplates ?? {}).filter(
    (template): template is PromptTemplate => typeof template?.id === "string" && template.id !== "",
  );

  const close = () => {
    setOpen(false);
    setEditingId(null);
    setForm(emptyForm());
    setRefusal(null);
  };
  const openForAdding = () => {
    setRefusal(null);
    setEditingId(null);
    setForm({ ...emptyForm(), template: defaultText(DEFAULT_PROMPT_CATEGORY) });
    setOpen(true);
  };
  const openForEditing = (template: PromptTemplate) => {
    setRefusal(null);
    setEditingId(template.id);
    setForm({
      name: template.name,
      description: template.description,
      template: template.template,
      category: template.category,
      enabled: template.enabled,
    });
    setOpen(true);
  };
  // The dialog closes once the templates are stored; a refused save keeps it open with
  // everything typed, saying why.
  const submit = async () => {
    if (saving.current) return;
    const variables = extractTemplateVariables(form.template);
    const { name, description, template, category, enabled } = form;
    saving.current = true;
    const result = await (editingId !== null
      ? updatePromptTemplate(editingId, { name, description, template, variables, category, enabled })
      : addPromptTemplate({ name, description, template, variables, category, enabled, isDefault: false }));
    saving.current = false;
    if (result.ok) close();
    else setRefusal(result.error);
  };

  return (
    <section aria-label={t("settings.prompts.title")} className="space-y-4">
      <div className="flex items-center justify-between">
        <h2 className="text-lg font-bold">{t("settings.prompts.promptTemplates")}</h2>
        <button type="button" className="btn btn-primary btn-sm gap-1" onClick={openForAdding}>
          <Plus size={16} aria-hidden="true" />
          {t("settings.prompts.add")}
        </button>
      </div>

      {templates.length === 0 ? (
        <EmptyState
          icon={MessageCircle}
          title={t("settings.prompts.noTemplates")}
          description={t("settings.prompts.noTemplatesDescription")}
          badge={t("settings.prompts.clickAdd")}
        />
      ) : (
        <ul className="space-y-2" aria-label={t("settings.prompts.promptTemplates")}>
          {templates.map((template) => (
            <TemplateEntry
              key={template.id}
              template={template}
              onToggle={() => togglePromptTemplateEnabled(template.id)}
              onEdit={() => openForEditing(template)}
              onRemove={() => removePromptTemplate(template.id)}
            />
          ))}
        </ul>
      )}

      <PromptTemplateDialog
        isOpen={isOpen}
        editing={editingId !== null}
        form={form}
        refusal={refusal}
        onChange={(changed) => {
          setForm(changed);
          setRefusal(null);
        }}
        onCategoryChange={(category) => {
          setForm({ ...form, category, template: defaultText(category) });
          setRefusal(null);
        }}
        onSubmit={() => void submit()}
        onClose={close}
      />
    </section>
  );
}

interface TemplateEntryProps {
  template: PromptTemplate;
  onToggle: () => void;
  onEdit: () => void;
  onRemove: () => void;
}

function TemplateEntry({ template, onToggle, onEdit, onRemove }: TemplateEntryProps) {
  const { t } = useTranslation();
  const missing = missingVariables(template.category, template.template ?? "");
  const variables = Array.isArray(template.variables) ? template.variables : [];
  const state = !template.enabled
    ? { key: "settings.prompts.disabled", badge: "badge-ghost" }
    : missing.length > 0
      ? { key: "settings.prompts.issues", badge: "badge-warning" }
      : { key: "settings.prompts.valid", badge: "badge-success" };
  return (
    <EntryCard
      title={template.name}
      dot={!template.enabled ? "muted" : missing.length > 0 ? "warning" : "success"}
      dotLabel={t(state.key)}
      badges={
        <>
          <TextBadge className="badge-outline" text={categoryBadge(template.category)} />
          {template.isDefault && <span className="badge badge-primary badge-sm">{t("settings.prompts.default")}</span>}
          <span className={`badge badge-sm ${state.badge}`}>{t(state.key)}</span>
          {variables.length > 0 && (
            <span className="badge badge-info badge-sm">{`${variables.length} ${t("settings.prompts.vars")}`}</span>
          )}
          {missing.length > 0 && (
            <span className="badge badge-warning badge-outline badge-sm" title={`Missing: ${missing.join(", ")}`}>
              {t("settings.prompts.missingVars")}
            </span>
          )}
        </>
      }
      actions={
        <EntryActions
          toggleLabel={t("common.enabled")}
          checked={template.enabled}
          onToggle={onToggle}
          edit={{ label: t("settings.prompts.editTemplateTooltip"), onEdit, deleteLabel: t("settings.prompts.deleteTemplateTooltip"), onRemove }}
        />
      }
    />
  );
}
