import { useTranslation } from "react-i18next";
import type { McpServerFields } from "../../../utils/mcpServers";
import { readWholeNumber } from "../../../utils/numbers";
import { NumberField } from "../../elements/NumberField/NumberField";
import { SettingsDialog, TextField } from "../../elements/SettingsDialog/SettingsDialog";

export interface McpServerDialogProps {
  isOpen: boolean;
  editing: boolean;
  form: McpServerFields;
  /** Why the form cannot be saved, shown above its buttons. */
  problem?: string | null;
  onChange: (form: McpServerFields) => void;
  onSubmit: () => void;
  onClose: () => void;
}

/** The form of one MCP server; the section checks its URL when it is submitted. */
export function McpServerDialog({ isOpen, editing, form, problem = null, onChange, onSubmit, onClose }: McpServerDialogProps) {
  const { t } = useTranslation();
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
          <label className="flex flex-col">
            <span className="mb-1 text-xs">Timeout</span>
            <NumberField
              min={5}
              max={300}
              className="input input-bordered input-xs w-full"
              value={form.timeoutSeconds}
              parse={readWholeNumber}
              onValueChange={(timeoutSeconds) => set({ timeoutSeconds })}
            />
          </label>
          <label className="flex flex-col">
            <span className="mb-1 text-xs">Delay</span>
            <NumberField
              min={1}
              max={60}
              className="input input-bordered input-xs w-full"
              value={form.reconnectDelay}
              parse={readWholeNumber}
              onValueChange={(reconnectDelay) => set({ reconnectDelay })}
            />
          </label>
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
        {problem !== null && (
          <p role="alert" className="text-sm text-error">
            {problem}
          </p>
        )}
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
