import { useId } from "react";
import { useTranslation } from "react-i18next";
import type { McpServerFields, McpServerNumberField } from "../../../utils/mcpServers";
import { type RangeProblem, readWholeNumber } from "../../../utils/numbers";
import { cn } from "../../../utils/cn";
import { NumberField } from "../../elements/NumberField/NumberField";
import { DialogProblem, SettingsDialog, TextField } from "../../elements/SettingsDialog/SettingsDialog";

export interface McpServerDialogProps {
  isOpen: boolean;
  editing: boolean;
  form: McpServerFields;
  /** Why the form cannot be saved, shown above its buttons. */
  problem?: string | null;
  /** The number fields whose values cannot be stored, each marked with the range it takes. */
  problems?: Partial<Record<McpServerNumberField, RangeProblem>>;
  onChange: (form: McpServerFields) => void;
  onSubmit: () => void;
  onClose: () => void;
}

// Fixed English labels, as the dialog has always shown them.
const NUMBERS = [
  { field: "timeoutSeconds", label: "Timeout", min: 5, max: 300 },
  { field: "reconnectDelay", label: "Delay", min: 1, max: 60 },
] as const;

/** The form of one MCP server; the section checks its URL and numbers when it is submitted. */
export function McpServerDialog({
  isOpen,
  editing,
  form,
  problem = null,
  problems = {},
  onChange,
  onSubmit,
  onClose,
}: McpServerDialogProps) {
  const { t } = useTranslation();
  const id = useId();
  const set = (changes: Partial<McpServerFields>) => onChange({ ...form, ...changes });
  return (
    <SettingsDialog
      isOpen={isOpen}
      onClose={onClose}
      title={editing ? t("settings.tools.editMcpServer") : t("settings.tools.addMcpServer")}
    >
        <div className="grid grid-cols-2 gap-3">
          <TextField
            label={t("settings.tools.serverName")}
            placeholder={t("settings.tools.serverNamePlaceholder")}
            value={form.name}
            onValueChange={(name) => set({ name })}
          />
          <TextField
            label={t("settings.tools.serverUrl")}
            type="url"
            placeholder={t("settings.tools.serverUrlPlaceholder")}
            value={form.url}
            onValueChange={(url) => set({ url })}
          />
        </div>
        <div className="grid grid-cols-4 items-end gap-3">
          {NUMBERS.map(({ field, label, min, max }) => (
            <label key={field} className="flex flex-col">
              <span className="mb-1 text-xs">{label}</span>
              <NumberField
                min={min}
                max={max}
                className={cn("input input-bordered input-xs w-full", problems[field] && "input-error")}
                {...(problems[field] === undefined
                  ? {}
                  : { "aria-invalid": true, "aria-describedby": `${id}-${field}-problem` })}
                value={form[field]}
                parse={readWholeNumber}
                onValueChange={(value) => set({ [field]: value })}
              />
            </label>
          ))}
          <label className="label cursor-pointer justify-start gap-2">
            <input
              type="checkbox"
              className="checkbox checkbox-primary checkbox-xs"
              checked={form.enabled}
              onChange={(event) => set({ enabled: event.target.checked })}
            />
            <span className="text-xs">Enabled</span>
          </label>
          <label className="label cursor-pointer justify-start gap-2">
            <input
              type="checkbox"
              className="checkbox checkbox-primary checkbox-xs"
              checked={form.autoReconnect}
              onChange={(event) => set({ autoReconnect: event.target.checked })}
            />
            <span className="text-xs">Auto-reconnect</span>
          </label>
        </div>
        {NUMBERS.map(({ field, label }) => {
          const found = problems[field];
          return (
            found && (
              <DialogProblem key={field} id={`${id}-${field}-problem`}>
                {t(found.key, { field: label, min: found.min, max: found.max })}
              </DialogProblem>
            )
          );
        })}
        {problem !== null && <DialogProblem>{problem}</DialogProblem>}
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
