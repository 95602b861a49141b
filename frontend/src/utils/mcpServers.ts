// MCP server entries of `mcp.servers` and how the settings page shows a server's state.
import type { ConnectionStatus, MCPServerEntry } from "../types/mcp";
import type { MCPServerConfig } from "../types/settings";
import { EXACT_WHOLE_MAX, type RangeProblem, wholeNumberProblem } from "./numbers";

export const BUILT_IN_SERVER_ID = "app-launcher-mcp";

/** What the dialog edits of a server; an emptied number is held as null. */
export interface McpServerFields {
  name: string;
  url: string;
  enabled: boolean;
  autoReconnect: boolean;
  reconnectDelay: number | null;
  timeoutSeconds: number | null;
}

export function newMcpServerFields(): McpServerFields {
  return { name: "", url: "", enabled: true, autoReconnect: true, reconnectDelay: 5, timeoutSeconds: 30 };
}

export function mcpServerFieldsOf(config: MCPServerConfig): McpServerFields {
  return {
    name: config.name,
    url: config.url,
    enabled: config.enabled,
    autoReconnect: config.autoReconnect,
    reconnectDelay: config.reconnectDelay,
    timeoutSeconds: config.timeoutSeconds,
  };
}

/** The host of an http or https URL, or null when `url` is none. */
export function webUrlHost(url: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    return null;
  }
  if ((parsed.protocol !== "http:" && parsed.protocol !== "https:") || parsed.hostname === "") return null;
  return parsed.hostname;
}

/**
 * The dialog's fields as they are saved, or the text key of why they cannot be: a server
 * needs an http or https URL; without a name it is called by the URL's host.
 */
export function checkedMcpServerFields(form: McpServerFields): { fields: McpServerFields } | { problem: string } {
  const url = form.url.trim();
  if (url === "") return { problem: "settings.tools.urlRequired" };
  const host = webUrlHost(url);
  if (host === null) return { problem: "settings.tools.urlNotWeb" };
  return { fields: { ...form, url, name: form.name.trim() === "" ? host : form.name } };
}

export type McpServerNumberField = "timeoutSeconds" | "reconnectDelay";

/**
 * The dialog's number fields whose values the store cannot take, with the range of each:
 * both are unsigned 64-bit numbers the entry must have, and the page sends whole numbers
 * exactly only up to 2^53 - 1.
 */
export function mcpServerFieldProblems(
  form: Pick<McpServerFields, McpServerNumberField>,
): Partial<Record<McpServerNumberField, RangeProblem>> {
  const problems: Partial<Record<McpServerNumberField, RangeProblem>> = {};
  const timeout = wholeNumberProblem(form.timeoutSeconds, EXACT_WHOLE_MAX, false);
  const delay = wholeNumberProblem(form.reconnectDelay, EXACT_WHOLE_MAX, false);
  if (timeout !== null) problems.timeoutSeconds = timeout;
  if (delay !== null) problems.reconnectDelay = delay;
  return problems;
}

/** A server entry as the page stores it. Its numbers may be null, which the store refuses. */
export type StoredServer = Omit<MCPServerConfig, "reconnectDelay" | "timeoutSeconds"> & {
  reconnectDelay: number | null;
  timeoutSeconds: number | null;
};

export function newMcpServerEntry(
  fields: McpServerFields & { metadata?: Record<string, unknown> },
  nowMs: number,
): StoredServer {
  return {
    name: fields.name,
    url: fields.url,
    enabled: fields.enabled,
    autoReconnect: fields.autoReconnect,
    reconnectDelay: fields.reconnectDelay,
    timeoutSeconds: fields.timeoutSeconds,
    metadata: fields.metadata ?? {},
    id: `mcp-${Math.trunc(nowMs)}`,
  };
}

export type StatusTone = "success" | "warning" | "error" | "muted";

export interface ServerStatusView {
  /** Colour of the dot. */
  dot: StatusTone;
  pulsing: boolean;
  /** Text key and colour of the state badge. */
  badge: { key: string; tone: StatusTone };
  /** Capability counts, shown only while connected. */
  capabilities: { tools: number; resources: number; prompts: number } | null;
}

const STATUS_BADGES: Readonly<Record<ConnectionStatus, { key: string; tone: StatusTone }>> = {
  connected: { key: "settings.tools.connected", tone: "success" },
  connecting: { key: "settings.tools.connecting", tone: "warning" },
  reconnecting: { key: "settings.tools.reconnecting", tone: "warning" },
  failed: { key: "settings.tools.failed", tone: "error" },
  disconnected: { key: "settings.tools.disconnected", tone: "muted" },
};

export function serverStatusView({ config, state }: MCPServerEntry): ServerStatusView {
  const status = state?.connectionStatus;
  const connected = status === "connected";
  const capabilities = connected
    ? {
        tools: state.availableTools?.length ?? 0,
        resources: state.availableResources?.length ?? 0,
        prompts: state.availablePrompts?.length ?? 0,
      }
    : null;
  if (!config.enabled) {
    return { dot: "muted", pulsing: false, badge: { key: "settings.tools.disabled", tone: "muted" }, capabilities };
  }
  const badge = STATUS_BADGES[status] ?? STATUS_BADGES.disconnected;
  return {
    dot: connected ? "success" : badge.tone,
    pulsing: status === "connecting" || status === "reconnecting",
    badge,
    capabilities,
  };
}

/** A hint for a failed connect, by the first pattern its error text matches. */
export function connectFailureHint(error: string): string | null {
  if (error.includes("text/html")) return "The URL might be pointing to a web page instead of an MCP endpoint";
  if (error.includes("Connection refused") || error.includes("Failed to connect")) {
    return "Check if the MCP server is running and the URL is correct";
  }
  if (error.includes("Unexpected content type")) {
    return "The server might not support the MCP protocol or wrong protocol used (try http:// instead of sse://)";
  }
  return null;
}
