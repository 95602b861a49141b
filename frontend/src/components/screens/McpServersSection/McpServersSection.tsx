import { Plus, Wrench } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { MCPServerEntry } from "../../../types/mcp";
import type { MCPServerConfig } from "../../../types/settings";
import {
  BUILT_IN_SERVER_ID,
  type McpServerFields,
  type StatusTone,
  checkedMcpServerFields,
  mcpServerFieldsOf,
  newMcpServerFields,
  serverStatusView,
} from "../../../utils/mcpServers";
import { EmptyState } from "../../elements/EmptyState/EmptyState";
import { EntryActions, EntryCard } from "../../elements/EntryCard/EntryCard";
import { McpServerDialog } from "../../groups/McpServerDialog/McpServerDialog";
import { TextBadge } from "../../elements/ClippedText/ClippedText";

export type McpServerChanges = Partial<McpServerFields> & { connect?: boolean };

export interface McpServersSectionProps {
  mcpServers: readonly MCPServerEntry[];
  addMcpServer: (fields: McpServerFields & { metadata: Record<string, unknown> }) => void;
  updateMcpServer: (id: string, changes: McpServerChanges) => void;
  removeMcpServer: (id: string) => void;
}

const BADGE_TONES: Record<StatusTone, string> = {
  success: "badge-success",
  warning: "badge-warning",
  error: "badge-error",
  muted: "badge-ghost",
};

/** The MCP client manager's servers, the built-in one included, and the user's own editor. */
export function McpServersSection({ mcpServers, addMcpServer, updateMcpServer, removeMcpServer }: McpServersSectionProps) {
  const { t } = useTranslation();
  const [isOpen, setOpen] = useState(false);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [form, setForm] = useState<McpServerFields>(newMcpServerFields);
  const [problem, setProblem] = useState<string | null>(null);
  const servers = mcpServers.filter((s) => typeof s.config?.id === "string" && s.config.id !== "");

  const close = () => {
    setOpen(false);
    setEditingId(null);
    setForm(newMcpServerFields());
    setProblem(null);
  };
  const openForEditing = (config: MCPServerConfig) => {
    setEditingId(config.id);
    setForm(mcpServerFieldsOf(config));
    setOpen(true);
  };
  const submit = () => {
    const checked = checkedMcpServerFields(form);
    if ("problem" in checked) {
      setProblem(checked.problem);
      return;
    }
    const editing = editingId;
    const { fields } = checked;
    close();
    if (editing !== null) updateMcpServer(editing, fields);
    else addMcpServer({ ...fields, metadata: {} });
  };

  return (
    <section aria-label={t("settings.tools.title")} className="space-y-4">
      <div className="flex items-center justify-between">
        <h2 className="text-lg font-bold">{t("settings.tools.mcpServers")}</h2>
        <button
          type="button"
          className="btn btn-primary btn-sm gap-1"
          onClick={() => {
            close();
            setOpen(true);
          }}
        >
          <Plus size={16} aria-hidden="true" />
          {t("settings.tools.add")}
        </button>
      </div>

      {servers.length === 0 ? (
        <EmptyState
          icon={Wrench}
          title={t("settings.tools.noServers")}
          description={t("settings.tools.noServersDescription")}
          badge={t("settings.tools.clickAdd")}
        />
      ) : (
        <ul className="space-y-2" aria-label={t("settings.tools.mcpServers")}>
          {servers.map((server) => (
            <ServerEntry
              key={server.config.id}
              server={server}
              onToggle={() =>
                updateMcpServer(server.config.id, { connect: server.state?.connectionStatus !== "connected" })
              }
              onEdit={() => openForEditing(server.config)}
              onRemove={() => removeMcpServer(server.config.id)}
            />
          ))}
        </ul>
      )}

      <McpServerDialog
        isOpen={isOpen}
        editing={editingId !== null}
        form={form}
        problem={problem === null ? null : t(problem)}
        onChange={(changed) => {
          setForm(changed);
          setProblem(null);
        }}
        onSubmit={submit}
        onClose={close}
      />
    </section>
  );
}

interface ServerEntryProps {
  server: MCPServerEntry;
  onToggle: () => void;
  onEdit: () => void;
  onRemove: () => void;
}

function ServerEntry({ server, onToggle, onEdit, onRemove }: ServerEntryProps) {
  const { t } = useTranslation();
  const { config } = server;
  const view = serverStatusView(server);
  const builtIn = config.builtIn === true || config.id === BUILT_IN_SERVER_ID;
  const count = (n: number, one: string, many: string) => `${n} ${t(n === 1 ? one : many)}`;
  const caps = view.capabilities;
  const failure = failureText(server);
  return (
    <EntryCard
      title={config.name}
      detail={
        failure !== null && (
          <p className="mt-2 line-clamp-3 break-words text-xs text-error" title={failure}>
            {t("settings.tools.failureReason", { reason: failure })}
          </p>
        )
      }
      dot={view.dot}
      dotLabel={t(view.badge.key)}
      pulsing={view.pulsing}
      badges={
        <>
          {builtIn && <span className="badge badge-primary badge-sm">{t("settings.tools.builtIn")}</span>}
          <TextBadge className="badge-outline max-w-[200px]" text={config.url} />
          <span className={`badge badge-sm ${BADGE_TONES[view.badge.tone]}`}>{t(view.badge.key)}</span>
          {caps !== null && caps.tools > 0 && (
            <span className="badge badge-info badge-sm">{count(caps.tools, "settings.tools.tool", "settings.tools.tools")}</span>
          )}
          {caps !== null && caps.resources > 0 && (
            <span className="badge badge-secondary badge-sm">
              {count(caps.resources, "settings.tools.resource", "settings.tools.resources")}
            </span>
          )}
          {caps !== null && caps.prompts > 0 && (
            <span className="badge badge-accent badge-sm">
              {count(caps.prompts, "settings.tools.prompt", "settings.tools.prompts")}
            </span>
          )}
          {caps !== null && caps.tools + caps.resources + caps.prompts === 0 && (
            <span className="badge badge-ghost badge-sm">{t("settings.tools.noCapabilities")}</span>
          )}
        </>
      }
      actions={
        <EntryActions
          toggleLabel={t("settings.tools.connected")}
          checked={server.state?.connectionStatus === "connected"}
          onToggle={onToggle}
          edit={
            builtIn
              ? undefined
              : {
                  label: t("settings.tools.editServerTooltip"),
                  onEdit,
                  deleteLabel: t("settings.tools.deleteServerTooltip"),
                  onRemove,
                }
          }
        />
      }
    />
  );
}

/** Why a failed server failed, when the back end said. */
function failureText({ config, state }: MCPServerEntry): string | null {
  if (!config.enabled || state?.connectionStatus !== "failed") return null;
  const reason = state.lastError;
  return typeof reason === "string" && reason.trim() !== "" ? reason : null;
}
