import { bridge, hasBridge, openUrl as openWithOpener } from "../../bridge";
import { UiEulaService } from "./UiEulaService";
import { UiFileService } from "./UiFileService";
import { UiLlmService } from "./UiLlmService";
import { UiMcpService } from "./UiMcpService";
import { UiWindowManager } from "./UiWindowManager";

export type { Envelope } from "./envelope";
export { FALLBACK_SHORTCUT, UiWindowManager } from "./UiWindowManager";
export { MCP_STATUS_EVENT, UiMcpService } from "./UiMcpService";
export { LLM_NOT_OK, LLM_STATUS_EVENT, UiLlmService } from "./UiLlmService";
export type { DisabledModel } from "./UiLlmService";
export { NO_FILES_SELECTED, UiFileService } from "./UiFileService";
export { UiEulaService } from "./UiEulaService";
export type { FileDialogOptions, FileDialogResult } from "./UiFileService";

// One of each per page, and only inside the launcher's web view.
const present = hasBridge();
export const uiWindowManager: UiWindowManager | null = present ? new UiWindowManager(bridge) : null;
export const uiMcpService: UiMcpService | null = present ? new UiMcpService(bridge) : null;
export const uiLlmService: UiLlmService | null = present ? new UiLlmService(bridge) : null;
export const uiFileService: UiFileService | null = present ? new UiFileService(bridge) : null;
export const uiEulaService: UiEulaService | null = present ? new UiEulaService(bridge) : null;

/** Opens a web address with `application`, or the system's default handler; rejects when refused. */
export function openUrl(url: string, application?: string): Promise<void> {
  return openWithOpener(url, application);
}
