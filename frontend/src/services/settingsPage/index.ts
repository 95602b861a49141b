import { bridge } from "../../bridge";
import { uiMcpService } from "../commands";
import { uiSettingsManager } from "../settings";
import { SettingsPageOperations } from "./SettingsPageOperations";

export {
  MCP_FIRST_LOAD_DELAY_MS,
  MCP_RECONNECT_PAUSE_MS,
  SettingsPageOperations,
} from "./SettingsPageOperations";
export type { McpServerChanges, ModelChanges, PageFieldSection, SaveResult, ServerUpdate, SettingsPageDeps } from "./SettingsPageOperations";

/** The operations of one settings page, over this page's services; null outside the web view. */
export function createSettingsPageOperations(): SettingsPageOperations | null {
  if (uiSettingsManager === null || uiMcpService === null) return null;
  return new SettingsPageOperations({ settings: uiSettingsManager, mcp: uiMcpService, bridge });
}
