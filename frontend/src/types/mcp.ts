// MCP records as the back end's MCP commands and "mcp-server-status-changed" carry them.
import type { MCPServerConfig } from "./settings";

export type ConnectionStatus = "disconnected" | "connecting" | "connected" | "reconnecting" | "failed";

export interface MCPToolIcon {
  src: string;
  mimeType?: string;
}

export interface MCPTool {
  name: string;
  description?: string;
  icons?: MCPToolIcon[];
  inputSchema?: unknown;
}

export interface MCPServerState {
  connectionStatus: ConnectionStatus;
  availableTools: MCPTool[];
  availableResources: unknown[];
  availablePrompts: unknown[];
  /** Why the last connect failed, as the back end words it. */
  lastError?: string | null;
}

export interface MCPServerEntry {
  config: MCPServerConfig;
  state: MCPServerState;
}

/** `data` of `mcp_get_all_servers` and the payload of "mcp-server-status-changed". */
export interface MCPServersInfo {
  servers: MCPServerEntry[];
  totalServers: number;
  connectedServers: number;
  timestamp: string;
}

export interface MCPContentItem {
  type: string;
  text?: string;
  [field: string]: unknown;
}

/** `data` of `mcp_call_tool`: the tool result as the server returned it. */
export interface MCPToolResult {
  content: MCPContentItem[];
  isError?: boolean;
  [field: string]: unknown;
}
