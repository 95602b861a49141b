import type { Bridge, Unlisten } from "../../bridge";
import type { MCPServersInfo, MCPToolResult } from "../../types/mcp";
import type { MCPServerConfig } from "../../types/settings";
import { type Envelope, envelopeOf } from "./envelope";

const TAG = "[MCP Service]";

export const MCP_STATUS_EVENT = "mcp-server-status-changed";

/**
 * The MCP commands. Every operation resolves with an envelope: the back end's as it arrived,
 * or `{success: false}` with the rejection's text when the call itself was rejected.
 */
export class UiMcpService {
  private readonly bridge: Bridge;

  constructor(bridge: Bridge) {
    this.bridge = bridge;
  }

  private call<T>(cmd: string, args: Readonly<Record<string, unknown>>, logText: string): Promise<Envelope<T>> {
    return envelopeOf(this.bridge.invoke<Envelope<T>>(cmd, args), `${TAG} ${logText}`);
  }

  getAllServers(): Promise<Envelope<MCPServersInfo>> {
    return this.call("mcp_get_all_servers", {}, "Failed to get all MCP servers:");
  }

  addServer(config: MCPServerConfig): Promise<Envelope<string>> {
    return this.call("mcp_add_server", { config }, "Failed to add MCP server:");
  }

  removeServer(serverId: string): Promise<Envelope<string>> {
    return this.call("mcp_remove_server", { serverId }, "Failed to remove MCP server:");
  }

  connectToServer(serverId: string): Promise<Envelope<string>> {
    return this.call("mcp_connect_server", { serverId }, "Failed to connect to MCP server:");
  }

  disconnectFromServer(serverId: string): Promise<Envelope<string>> {
    return this.call("mcp_disconnect_server", { serverId }, "Failed to disconnect from MCP server:");
  }

  /**
   * Subscribes `handler` to "mcp-server-status-changed" (the record `getAllServers` gives).
   * Resolves with the unsubscribe function; rejects with the text of a refused subscription.
   */
  onStatusChanged(handler: (payload: unknown) => void): Promise<Unlisten> {
    return this.bridge.listen(MCP_STATUS_EVENT, ({ payload }) => handler(payload));
  }

  callTool(serverId: string, toolName: string, args: Readonly<Record<string, unknown>>): Promise<Envelope<MCPToolResult>> {
    return this.call("mcp_call_tool", { serverId, toolName, arguments: args }, "Failed to call MCP tool:");
  }
}
