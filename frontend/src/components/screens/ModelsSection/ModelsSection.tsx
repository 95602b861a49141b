import { Plus, Zap } from "lucide-react";
import { useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { DisabledModel } from "../../../services/commands";
import type { SaveResult } from "../../../services/settingsPage";
import type { ModelSettingsEntry } from "../../../types/settings";
import {
  type ModelFields,
  isModelReady,
  missingConfigWarning,
  modelFieldProblems,
  modelFieldsOf,
  newModelFields,
} from "../../../utils/models";
import { EmptyState } from "../../elements/EmptyState/EmptyState";
import { EntryActions, EntryCard } from "../../elements/EntryCard/EntryCard";
import { ModelDialog } from "../../groups/ModelDialog/ModelDialog";
import type { SettingsSectionProps } from "../sectionProps";
import { TextBadge } from "../../elements/ClippedText/ClippedText";

export interface ModelsSectionProps extends SettingsSectionProps {
  /** Resolve once the list is stored or refused. */
  addModel: (fields: ModelFields) => Promise<SaveResult>;
  updateModel: (id: string, changes: Partial<Omit<ModelSettingsEntry, "id">>) => Promise<SaveResult>;
  removeModel: (id: string) => void;
  toggleModelEnabled: (id: string) => void;
  /** The models the back end's last health checks left out, with its reason for each. */
  disabledModels?: readonly DisabledModel[];
}

const TIMEOUTS = [
  { value: 30, label: "settings.models.seconds30" },
  { value: 60, label: "settings.models.seconds60" },
  { value: 120, label: "settings.models.minutes2" },
  { value: 300, label: "settings.models.minutes5" },
] as const;

const HISTORY = [
  { value: 0, label: "settings.models.none" },
  { value: 1, label: "settings.models.pair1" },
  { value: 2, label: "settings.models.pairs2" },
  { value: 3, label: "settings.models.pairs3" },
  { value: 5, label: "settings.models.pairs5" },
  { value: 10, label: "settings.models.pairs10" },
] as const;

/** The configured language models, the default one, the request timeout and the history length. */
export function ModelsSection({
  settings,
  updateSettings,
  addModel,
  updateModel,
  removeModel,
  toggleModelEnabled,
  disabledModels = [],
}: ModelsSectionProps) {
  const { t } = useTranslation();
  const id = useId();
  const [isOpen, setOpen] = useState(false);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [form, setForm] = useState<ModelFields>(newModelFields);
  // Set by an Add or Update that found numbers the store cannot take: from then on the
  // dialog marks them as they are typed.
  const [checked, setChecked] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const saving = useRef(false);

  const llm = settings.llm;
  const models = (llm.models ?? []).filter((m) => typeof m.id === "string" && m.id !== "");
  const readyNames = (llm.models ?? []).filter(isModelReady).map((m) => m.name);
  const defaultEntry = (llm.models ?? []).find((m) => m.isDefault === true);
  const selectedDefault = defaultEntry !== undefined && isModelReady(defaultEntry) ? defaultEntry.name : "";

  const reset = (id: string | null, fields: ModelFields, open: boolean) => {
    setOpen(open);
    setEditingId(id);
    setForm(fields);
    setChecked(false);
    setRefusal(null);
  };
  const close = () => reset(null, newModelFields(), false);
  const openForAdding = () => reset(null, newModelFields(), true);
  const openForEditing = (entry: ModelSettingsEntry) => reset(entry.id, modelFieldsOf(entry), true);
  // The dialog closes once the list is stored; what cannot be stored keeps it open with
  // everything typed, saying why.
  const submit = async () => {
    if (saving.current) return;
    if (Object.keys(modelFieldProblems(form)).length > 0) {
      setChecked(true);
      return;
    }
    const { name, provider, enabled, temperature, maxTokens, config, metadata } = form;
    const fields = { name, provider, enabled, temperature, maxTokens, config, metadata };
    saving.current = true;
    const result = await (editingId !== null ? updateModel(editingId, fields) : addModel(fields));
    saving.current = false;
    if (result.ok) close();
    else setRefusal(result.error);
  };

  return (
    <section aria-label={t("settings.models.title")} className="space-y-4">
      <div className="flex items-center justify-between">
        <h2 className="text-lg font-bold">{t("settings.models.llmModels")}</h2>
        <button type="button" className="btn btn-primary btn-sm gap-1" onClick={openForAdding}>
          <Plus size={16} aria-hidden="true" />
          {t("settings.models.add")}
        </button>
      </div>

      <div className="grid grid-cols-3 gap-3 border-b border-base-300 pb-4">
        <label className="flex min-w-0 flex-col">
          <span className="mb-1 text-xs font-medium">{t("settings.models.defaultModel")}</span>
          <select
            id={`${id}-default`}
            className="select select-bordered select-sm w-full min-w-0 truncate"
            title={selectedDefault !== "" ? selectedDefault : undefined}
            value={selectedDefault}
            onChange={(event) => {
              const chosen = (settings.llm.models ?? []).find((m) => m.name === event.target.value);
              if (event.target.value !== "" && chosen !== undefined) void updateModel(chosen.id, { isDefault: true });
            }}
          >
            <option value="">{t("settings.models.selectModel")}</option>
            {readyNames.map((name, index) => (
              <option key={`${name}-${index}`} value={name}>
                {name}
              </option>
            ))}
          </select>
        </label>
        <label className="flex min-w-0 flex-col">
          <span className="mb-1 text-xs font-medium">{t("settings.models.requestTimeout")}</span>
          <select
            className="select select-bordered select-sm w-full"
            value={llm.requestTimeout}
            onChange={(event) => updateSettings("llm", "requestTimeout", Number(event.target.value))}
          >
            {TIMEOUTS.map((option) => (
              <option key={option.value} value={option.value}>
                {t(option.label)}
              </option>
            ))}
          </select>
        </label>
        <label className="flex min-w-0 flex-col">
          <span className="mb-1 text-xs font-medium">{t("settings.models.maxConversationHistory")}</span>
          <select
            className="select select-bordered select-sm w-full"
            value={llm.maxConversationHistory}
            onChange={(event) => updateSettings("llm", "maxConversationHistory", Number(event.target.value))}
          >
            {HISTORY.map((option) => (
              <option key={option.value} value={option.value}>
                {t(option.label)}
              </option>
            ))}
          </select>
        </label>
      </div>

      {models.length === 0 ? (
        <EmptyState
          icon={Zap}
          title={t("settings.models.noModels")}
          description={t("settings.models.noModelsDescription")}
          badge={t("settings.models.clickAdd")}
        />
      ) : (
        <ul className="space-y-2" aria-label={t("settings.models.llmModels")}>
          {models.map((entry) => (
            <ModelEntry
              key={entry.id}
              entry={entry}
              failure={disabledModels.find((m) => m.id === entry.id)?.reason}
              onToggle={() => toggleModelEnabled(entry.id)}
              onEdit={() => openForEditing(entry)}
              onRemove={() => removeModel(entry.id)}
            />
          ))}
        </ul>
      )}

      <ModelDialog
        isOpen={isOpen}
        editing={editingId !== null}
        form={form}
        problems={checked ? modelFieldProblems(form) : {}}
        refusal={refusal}
        onChange={(changed) => {
          setForm(changed);
          setRefusal(null);
        }}
        onSubmit={() => void submit()}
        onClose={close}
      />
    </section>
  );
}

interface ModelEntryProps {
  entry: ModelSettingsEntry;
  /** Why the back end left this model out, in its own words. */
  failure?: string | undefined;
  onToggle: () => void;
  onEdit: () => void;
  onRemove: () => void;
}

function ModelEntry({ entry, failure, onToggle, onEdit, onRemove }: ModelEntryProps) {
  const { t } = useTranslation();
  const ready = isModelReady(entry);
  // A switched-off entry is not checked, so a failure from before no longer applies.
  const failed = entry.enabled && failure !== undefined;
  const state =
    ready && failed
      ? { key: "settings.models.unavailable", badge: "badge-error" }
      : ready
        ? { key: "settings.models.ready", badge: "badge-success" }
        : entry.enabled
          ? { key: "settings.models.configMissing", badge: "badge-error" }
          : { key: "settings.models.disabled", badge: "badge-ghost" };
  return (
    <EntryCard
      title={entry.name}
      dot={failed ? "error" : ready ? "success" : "muted"}
      dotLabel={t(state.key)}
      detail={
        failed && (
          <p className="mt-2 line-clamp-3 text-xs break-words text-error" title={failure}>
            {t("settings.models.healthCheckFailed", { reason: failure })}
          </p>
        )
      }
      badges={
        <>
          <TextBadge className="badge-outline" text={entry.provider} />
          {entry.isDefault === true && <span className="badge badge-primary badge-sm">{t("settings.models.default")}</span>}
          <span className={`badge badge-sm ${state.badge}`}>{t(state.key)}</span>
          {entry.enabled && !ready && (
            <span className="badge badge-warning badge-sm">{t(missingConfigWarning(entry.provider))}</span>
          )}
        </>
      }
      actions={
        <EntryActions
          toggleLabel={t("common.enabled")}
          checked={entry.enabled}
          onToggle={onToggle}
          edit={{ label: t("settings.models.editModelTooltip"), onEdit, deleteLabel: t("settings.models.deleteModelTooltip"), onRemove }}
        />
      }
    />
  );
}
