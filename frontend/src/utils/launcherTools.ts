// The launcher's tool entries: built from the server list, matched against suggestions,
// ranked and cut. Pure functions of what the back end sent.
import type { MCPServerEntry } from "../types/mcp";

/** One row of the suggestion list, or one tool of the server list. */
export interface ToolEntry {
  name: string;
  description: string;
  /** Display name of the tool's server. */
  mcpSource: string;
  serverId: string;
  isFromMCP: boolean;
  /** "get" or "do"; the back end may send other values. */
  actionType?: string;
  toolType?: string;
  llmParameters?: Record<string, unknown>;
  confidence?: number;
  reasoning?: string;
  /** Address of the tool's icon image, an icon-font class, or a character. */
  icon?: string;
}

/** One element of `tools` in the reply of `launcher_get_suggestions`. */
export interface ToolSuggestion {
  name?: string;
  description?: string | null;
  reasoning?: string | null;
  mcpSource?: string | null;
  serverId?: string | null;
  toolType?: string | null;
  actionType?: string | null;
  confidence?: number | null;
  suggestedParameters?: Record<string, unknown> | null;
}

/** `data` of `launcher_get_suggestions`; `tools` and `llmFallback` are read. */
export interface SuggestionsData {
  tools?: ToolSuggestion[];
  suggestionSummary?: string;
  totalAvailableTools?: number;
  llmEnabled?: boolean;
  /** The model was asked and failed: the tools are the back end's match by name instead. */
  llmFallback?: boolean;
}

export interface AttachedFile {
  path: string;
  name: string;
}

/** The built-in server whose tools launch programs. */
export const APP_LAUNCHER_SERVER_ID = "app-launcher-mcp";
export const UNKNOWN_SERVER = "Unknown Server";
export const DEFAULT_CONFIDENCE = 0.7;
export const MAX_SUGGESTIONS = 8;
export const MIN_CONFIDENCE = 0.1;
// The back end asks the model only about a request of at least this many bytes (UTF-8, trimmed).
export const MIN_MODEL_INPUT_BYTES = 3;

/** The text after the last "/" of `path`, or the whole path when that is empty. */
export function fileNameOf(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1);
  return name === "" ? path : name;
}

export function attachedFilesOf(attachments: readonly string[]): AttachedFile[] {
  return attachments.map((path) => ({ path, name: fileNameOf(path) }));
}

/** One entry per tool of every server, in list order. */
export function toolsOfServers(servers: readonly MCPServerEntry[]): ToolEntry[] {
  return servers.flatMap((server) =>
    (Array.isArray(server?.state?.availableTools) ? server.state.availableTools : []).map((tool) => {
      const entry: ToolEntry = {
        name: tool.name,
        description: tool.description ?? "",
        mcpSource: server.config.name,
        serverId: server.config.id,
        isFromMCP: true,
      };
      const icon = Array.isArray(tool.icons) ? tool.icons[0]?.src : undefined;
      if (typeof icon === "string" && icon !== "") entry.icon = icon;
      return entry;
    }),
  );
}

/**
 * The tool a suggestion stands for: the tool of that name on the suggestion's server (two
 * servers may offer one name); else, when it names no server or one without such a tool,
 * the first of that name, else a containment either way ignoring case.
 */
export function matchTool(name: string, available: readonly ToolEntry[], serverId?: string | null): ToolEntry | undefined {
  if (serverId != null && serverId !== "") {
    const own = available.find((tool) => tool.name === name && tool.serverId === serverId);
    if (own !== undefined) return own;
  }
  const exact = available.find((tool) => tool.name === name);
  if (exact !== undefined) return exact;
  const wanted = name.toLowerCase();
  return available.find((tool) => {
    const candidate = tool.name.toLowerCase();
    return candidate.includes(wanted) || wanted.includes(candidate);
  });
}

/** How many rows the list shows: `advanced.maxResults`, or 8 when that is 0 or missing. */
export function rowLimit(maxResults: number | undefined): number {
  return typeof maxResults === "number" && maxResults > 0 ? maxResults : MAX_SUGGESTIONS;
}

/**
 * The list rows for a reply's suggestions: each matched against the server list
 * (`matchTool`; the matched tool's server wins), ranked by confidence (0 or missing counts
 * 0.7), cut to `limit`. Equal confidences keep the reply's order.
 */
export function rankSuggestions(
  suggestions: readonly ToolSuggestion[],
  available: readonly ToolEntry[],
  limit: number,
): ToolEntry[] {
  const entries = suggestions
    .filter((s): s is ToolSuggestion & { name: string } => typeof s?.name === "string")
    .map((suggestion) => {
      const match = matchTool(suggestion.name, available, suggestion.serverId);
      const suggestedServer = suggestion.serverId ?? "";
      const entry: ToolEntry = {
        name: suggestion.name,
        description: match?.description ?? suggestion.name,
        mcpSource: match?.mcpSource ?? (suggestedServer !== "" ? suggestedServer : UNKNOWN_SERVER),
        serverId: match?.serverId ?? suggestedServer,
        isFromMCP: true,
        llmParameters: suggestion.suggestedParameters ?? {},
        confidence: suggestion.confidence ? suggestion.confidence : DEFAULT_CONFIDENCE,
      };
      if (suggestion.actionType != null) entry.actionType = suggestion.actionType;
      if (suggestion.toolType != null) entry.toolType = suggestion.toolType;
      const reasoning = (suggestion.reasoning ?? "").trim();
      if (reasoning !== "") entry.reasoning = reasoning;
      if (match?.icon !== undefined) entry.icon = match.icon;
      return entry;
    });
  // Array.prototype.sort is stable.
  entries.sort((a, b) => (b.confidence ?? 0) - (a.confidence ?? 0));
  return entries.slice(0, limit);
}

/** The row an automatic run may take: the first "get" tool that does not launch a program. */
export function autoRunIndex(rows: readonly ToolEntry[]): number {
  return rows.findIndex((row) => row.actionType === "get" && row.serverId !== APP_LAUNCHER_SERVER_ID);
}

export function sameTool(a: ToolEntry, b: ToolEntry): boolean {
  return a.name === b.name && a.serverId === b.serverId;
}

export type McpConnectionStatus = "connected" | "error" | "disconnected";

/**
 * The status dot after a status event, or null when it stays as it is (nothing connected
 * yet, but a server is still connecting).
 */
export function connectionStatusOf(payload: { servers?: unknown; connectedServers?: unknown }): McpConnectionStatus | null {
  const connected = typeof payload.connectedServers === "number" ? payload.connectedServers : 0;
  if (connected > 0) return "connected";
  const servers = Array.isArray(payload.servers) ? (payload.servers as Partial<MCPServerEntry>[]) : [];
  const statuses = servers.map((server) => server?.state?.connectionStatus);
  if (statuses.some((s) => s === "connecting" || s === "reconnecting")) return null;
  return statuses.includes("failed") ? "error" : "disconnected";
}
