import { Plus, Wrench } from "lucide-react";
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { SaveResult } from "../../../services/settingsPage";
import type { MCPServerEntry } from "../../../types/mcp";
import type { MCPServerConfig } from "../../../types/settings";
import {
  BUILT_IN_SERVER_ID,
  type McpServerFields,
  type StatusTone,
  checkedMcpServerFields,
  mcpServerFieldProblems,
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
  /** Resolve once the server is stored or refused. */
  addMcpServer: (fields: McpServerFields & { metadata: Record<string, unknown> }) => Promise<SaveResult>;
  updateMcpServer: (id: string, changes: McpServerChanges) => Promise<SaveResult>;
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
  // A text key (the URL) or the back end's refusal, shown above the buttons.
  const [problem, setProblem] = useState<{ key: string } | { refusal: string } | null>(null);
  // Set by an Add or Update that found numbers the store cannot take: from then on the
  // dialog marks them as they are typed.
  const [checked, setChecked] = useState(false);
  const saving = useRef(false);
  const servers = mcpServers.filter((s) => typeof s.config?.id === "string" && s.config.id !== "");

  const close = () => {
    setOpen(false);
    setEditingId(null);
    setForm(newMcpServerFields());
    setProblem(null);
    setChecked(false);
  };
  const openForEditing = (config: MCPServerConfig) => {
    close();
    setEditingId(config.id);
    setForm(mcpServerFieldsOf(config));
    setOpen(true);
  };
  // The dialog closes once the server is stored; what cannot be stored keeps it open with
  // everything typed, saying why.
  const submit = async () => {
    if (saving.current) return;
    const url = checkedMcpServerFields(form);
    const numbersFit = Object.keys(mcpServerFieldProblems(form)).length === 0;
    setChecked(!numbersFit);
    setProblem("problem" in url ? { key: url.problem } : null);
    if ("problem" in url || !numbersFit) return;
    saving.current = true;
    const { fields } = url;
    const result = await (editingId !== null ? updateMcpServer(editingId, fields) : addMcpServer({ ...fields, metadata: {} }));
    saving.current = false;
    if (result.ok) close();
    else setProblem({ refusal: result.error });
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
                void updateMcpServer(server.config.id, { connect: server.state?.connectionStatus !== "connected" })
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
        problem={
          problem === null
            ? null
            : "key" in problem
              ? t(problem.key)
              : t("settings.dialog.notSaved", { reason: problem.refusal })
        }
        problems={checked ? mcpServerFieldProblems(form) : {}}
        onChange={(changed) => {
          setForm(changed);
          setProblem(null);
        }}
        onSubmit={() => void submit()}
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
