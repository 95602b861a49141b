// What the settings page writes: single fields, the model and MCP server lists, the prompt
// templates, and the MCP client manager's side of the server list.
//
// Every step that reads the settings document and writes a change of it runs as one
// exclusive step of the settings cache, so two quick edits build on each other instead of
// on the same old document. Whole-document saves start from a fresh `settings_get`, never
// from the cache, which may lag behind another window's change. The MCP manager's calls
// and the reconnect pause run outside those steps: a slow connect holds up no other edit.
import type { Bridge } from "../../bridge";
import type { MCPServerEntry, MCPServersInfo } from "../../types/mcp";
import type { MCPServerConfig, ModelSettingsEntry, SettingsData } from "../../types/settings";
import {
  type ModelFields,
  addModel as addModelTo,
  removeModel as removeModelFrom,
  updateModel as updateModelIn,
} from "../../utils/models";
import { type McpServerFields, type StoredServer, connectFailureHint, newMcpServerEntry } from "../../utils/mcpServers";
import {
  type PromptTemplateFields,
  addPromptTemplate as addTemplateTo,
  removePromptTemplate as removeTemplateFrom,
  updatePromptTemplate as updateTemplateIn,
} from "../../utils/prompts";
import { redactForLog } from "../../utils/redact";
import type { UiMcpService } from "../commands/UiMcpService";
import type { SettingsWriter, UiSettingsManager } from "../settings/UiSettingsManager";

const TAG = "[SettingsPage]";

/** Sections the page writes field by field; "script_run" is the document's `scriptRun`. */
export type PageFieldSection = "general" | "llm" | "appearance" | "advanced" | "script_run";
const FIELD_SECTIONS: ReadonlySet<string> = new Set<PageFieldSection>(["general", "llm", "appearance", "advanced", "script_run"]);

export const MCP_FIRST_LOAD_DELAY_MS = 1000;
export const MCP_RECONNECT_PAUSE_MS = 500;

export type ModelChanges = Partial<Omit<ModelSettingsEntry, "id">>;

/** How a change ended: stored, or refused with the back end's reason. */
export type SaveResult = { ok: true } | { ok: false; error: string };
const SAVED: SaveResult = { ok: true };

/** A server update under way: its configuration stored (or refused), and the whole of it done. */
export interface ServerUpdate {
  stored: Promise<SaveResult>;
  done: Promise<void>;
}
const refused = (error: unknown): SaveResult => ({
  ok: false,
  error: typeof error === "string" ? error : error instanceof Error ? error.message : String(error),
});
export type McpServerChanges = Partial<McpServerFields> & { connect?: boolean };

export interface SettingsPageDeps {
  settings: UiSettingsManager;
  mcp: UiMcpService;
  bridge: Bridge;
  /** The clock that makes record ids. */
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

const realSleep = (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms));

function serversOf(payload: unknown): MCPServerEntry[] {
  const servers = (payload as Partial<MCPServersInfo> | null)?.servers;
  if (!Array.isArray(servers)) throw new Error("The payload has no server list");
  return servers as MCPServerEntry[];
}

export class SettingsPageOperations {
  private readonly settings: UiSettingsManager;
  private readonly mcp: UiMcpService;
  private readonly bridge: Bridge;
  private readonly now: () => number;
  private readonly sleep: (ms: number) => Promise<void>;
  private serversListener: (servers: MCPServerEntry[]) => void = () => {};

  constructor({ settings, mcp, bridge, now = Date.now, sleep = realSleep }: SettingsPageDeps) {
    this.settings = settings;
    this.mcp = mcp;
    this.bridge = bridge;
    this.now = now;
    this.sleep = sleep;
  }

  /** Where the MCP client manager's server list goes, from loads and status events. */
  setServersListener(listener: (servers: MCPServerEntry[]) => void): void {
    this.serversListener = listener;
  }

  // --- single fields ---------------------------------------------------------------------

  /** Writes one field; other section names are ignored. */
  async updateSettings(section: string, key: string, value: unknown): Promise<void> {
    if (!FIELD_SECTIONS.has(section)) return;
    try {
      await this.settings.updateSetting(section as PageFieldSection, key, value);
    } catch (error) {
      console.error(`${TAG} Failed to update setting`, redactForLog({ section, key, value, error }));
    }
  }

  // --- models ----------------------------------------------------------------------------

  addModel(fields: ModelFields & { isDefault?: boolean }): Promise<SaveResult> {
    return this.changeModels("Failed to add model", (list) => addModelTo(list, fields, this.now()));
  }

  updateModel(id: string, changes: ModelChanges): Promise<SaveResult> {
    return this.changeModels("Failed to update model", (list) => updateModelIn(list, id, changes));
  }

  removeModel(id: string): Promise<SaveResult> {
    return this.changeModels("Failed to remove model", (list) => removeModelFrom(list, id));
  }

  toggleModelEnabled(id: string): Promise<SaveResult> {
    return this.changeModels("Failed to toggle model", (list) => {
      const entry = list.find((m) => m.id === id);
      return entry === undefined ? null : updateModelIn(list, id, { enabled: !entry.enabled });
    });
  }

  private async changeModels(
    failure: string,
    change: (list: readonly ModelSettingsEntry[]) => ModelSettingsEntry[] | null,
  ): Promise<SaveResult> {
    try {
      await this.settings.exclusive(async (writer) => {
        const settings = await writer.current();
        const next = change(settings.llm?.models ?? []);
        if (next !== null) await writer.updateField("llm", "models", next);
      });
      return SAVED;
    } catch (error) {
      console.error(`${TAG} ${failure}`, redactForLog(error));
      return refused(error);
    }
  }

  // --- MCP servers -----------------------------------------------------------------------

  /** Loads the manager's server list and hands it to the listener. */
  async loadMcpServers(): Promise<void> {
    try {
      const reply = await this.mcp.getAllServers();
      const servers = reply.data?.servers;
      if (Array.isArray(servers)) {
        this.serversListener(servers);
      } else {
        console.error(`${TAG} Failed to get MCP data`, redactForLog({ serversError: reply.error ?? reply.data }));
      }
    } catch (error) {
      console.error(`${TAG} Error getting MCP status`, redactForLog(error));
    }
  }

  /**
   * Follows "mcp-server-status-changed" and loads the list once after a second. Returns
   * the function that stops both.
   */
  watchMcpServers(): () => void {
    let stopped = false;
    let unlisten: (() => void) | null = null;
    this.mcp
      .onStatusChanged((payload) => {
        let servers: MCPServerEntry[];
        try {
          servers = serversOf(payload);
        } catch (error) {
          console.error(`${TAG} Error parsing MCP status event:`, redactForLog(error));
          console.error(`${TAG} Raw payload:`, redactForLog(payload));
          return;
        }
        this.serversListener(servers);
      })
      .then(
        (drop) => {
          if (stopped) drop();
          else unlisten = drop;
        },
        (error: unknown) => {
          console.warn(`${TAG} Failed to setup MCP status listener`, redactForLog(error));
        },
      );
    const timer = setTimeout(() => {
      void this.loadMcpServers();
    }, MCP_FIRST_LOAD_DELAY_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
      unlisten?.();
    };
  }

  /**
   * Adds the server to the settings, then to the manager; undone in the settings when the
   * manager refuses, which is a refusal of the whole.
   */
  async addMcpServer(fields: McpServerFields & { metadata?: Record<string, unknown> }): Promise<SaveResult> {
    const entry = newMcpServerEntry(fields, this.now());
    try {
      await this.changeServers((servers) => [...servers, entry]);
      const reply = await this.mcp.addServer(entry as MCPServerConfig);
      if (reply.success) return SAVED;
      console.error(`${TAG} Failed to add MCP server to manager`, redactForLog(reply.error));
      await this.changeServers((servers) => servers.filter((s) => s.id !== entry.id));
      return refused(reply.error ?? "Unknown error");
    } catch (error) {
      console.error(`${TAG} Error adding MCP server`, redactForLog(error));
      return refused(error);
    }
  }

  /**
   * Connects or disconnects (`connect`), then applies configuration changes. A change of
   * anything but `enabled` on a server enabled before and after is written first with
   * `enabled` false and, after a pause, as it is: the back end then reconnects it with the
   * new configuration. The built-in entry, which is not in the settings, only connects.
   * `stored` resolves once the first write of the configuration is stored or refused (a
   * refused one ends the update), or when there is none as `done` does; the reconnection
   * and the reload of the server list go on after it.
   */
  updateMcpServer(id: string, changes: McpServerChanges): ServerUpdate {
    let settle: (result: SaveResult) => void = () => {};
    const stored = new Promise<SaveResult>((resolve) => {
      settle = resolve;
    });
    return { stored, done: this.applyServerUpdate(id, changes, settle) };
  }

  private async applyServerUpdate(id: string, changes: McpServerChanges, settle: (result: SaveResult) => void): Promise<void> {
    const written = async (step: Promise<unknown>) => {
      await step;
      settle(SAVED);
    };
    try {
      const { connect, ...configChanges } = changes;
      const settings = await this.settings.getSettings();
      const old = (settings.mcp?.servers ?? []).find((s) => s.id === id);
      if (connect !== undefined) await (connect ? this.connectServer(id) : this.disconnectServer(id));
      const keys = Object.keys(configChanges) as (keyof McpServerFields)[];
      if (keys.length > 0 && old === undefined) {
        console.warn(`${TAG} [updateMcpServer] Cannot update config for server not in settings:`, id);
      } else if (keys.length > 0 && old !== undefined) {
        const updated: StoredServer = { ...old, ...configChanges };
        const othersChanged = keys.some((key) => key !== "enabled" && updated[key] !== old[key]);
        const replace = (next: StoredServer) => (servers: readonly StoredServer[]) =>
          servers.map((s) => (s.id === id ? next : s));
        if (othersChanged && old.enabled && updated.enabled) {
          await written(this.changeServers(replace({ ...updated, enabled: false })));
          await this.sleep(MCP_RECONNECT_PAUSE_MS);
          await this.changeServers(replace(updated));
        } else {
          await written(this.changeServers(replace(updated)));
          if (updated.enabled !== old.enabled) {
            await (updated.enabled ? this.connectServer(id) : this.disconnectServer(id));
          }
        }
      }
      await this.loadMcpServers();
      settle(SAVED);
    } catch (error) {
      console.error(`${TAG} Failed to update MCP server settings`, redactForLog({ serverId: id, error }));
      settle(refused(error));
    }
  }

  /** Removes the server from the settings, then from the manager; put back when the manager refuses. */
  async removeMcpServer(id: string): Promise<void> {
    try {
      let removed: { entry: StoredServer; index: number } | null = null;
      await this.changeServers((servers) => {
        const index = servers.findIndex((s) => s.id === id);
        const entry = servers[index];
        if (entry !== undefined) removed = { entry, index };
        return servers.filter((s) => s.id !== id);
      });
      const reply = await this.mcp.removeServer(id);
      if (!reply.success) {
        console.error(`${TAG} Failed to remove MCP server from manager`, redactForLog(reply.error));
        const back = removed as { entry: StoredServer; index: number } | null;
        if (back !== null) {
          await this.changeServers((servers) =>
            servers.some((s) => s.id === id)
              ? [...servers]
              : [...servers.slice(0, back.index), back.entry, ...servers.slice(back.index)],
          );
        }
      }
    } catch (error) {
      console.error(`${TAG} Failed to remove MCP server`, redactForLog(error));
    }
  }

  private changeServers(change: (servers: readonly StoredServer[]) => StoredServer[]): Promise<SettingsData> {
    return this.settings.exclusive(async (writer) => {
      const settings = await writer.current();
      return writer.updateField("mcp", "servers", change(settings.mcp?.servers ?? []));
    });
  }

  private async connectServer(id: string): Promise<void> {
    const reply = await this.mcp.connectToServer(id);
    if (reply.success) return;
    const error = reply.error ?? "Unknown error";
    console.error(`${TAG} Failed to connect to MCP server`, redactForLog(error));
    const hint = connectFailureHint(error);
    if (hint !== null) console.warn(`${TAG} Tip: ${hint}`);
  }

  private async disconnectServer(id: string): Promise<void> {
    const reply = await this.mcp.disconnectFromServer(id);
    if (!reply.success) console.error(`${TAG} Failed to disconnect from MCP server`, redactForLog(reply.error));
  }

  // --- prompt templates ------------------------------------------------------------------

  addPromptTemplate(fields: PromptTemplateFields): Promise<SaveResult> {
    return this.changePrompts(
      "Failed to add prompt template",
      "Failed to save settings after adding template",
      (settings) => addTemplateTo(settings.prompts, fields, this.now()),
    );
  }

  updatePromptTemplate(id: string, changes: Partial<PromptTemplateFields>): Promise<SaveResult> {
    return this.changePrompts(
      "Failed to update prompt template",
      "Failed to save settings after updating template",
      (settings) => updateTemplateIn(settings.prompts, id, changes),
    );
  }

  removePromptTemplate(id: string): Promise<SaveResult> {
    return this.changePrompts(
      "Failed to remove prompt template",
      "Failed to save settings after template removal",
      (settings) => removeTemplateFrom(settings.prompts, id),
    );
  }

  togglePromptTemplateEnabled(id: string): Promise<SaveResult> {
    return this.changePrompts(
      "Failed to toggle prompt template",
      "Failed to save settings after updating template",
      (settings) => {
        const template = settings.prompts.customTemplates[id];
        return template === undefined ? null : updateTemplateIn(settings.prompts, id, { enabled: !template.enabled });
      },
    );
  }

  /** The default text of each prompt category, from the prompt files beside the program. */
  readonly loadDefaultPromptTemplates = (): Promise<Record<string, string>> =>
    this.bridge.invoke<Record<string, string>>("settings_get_default_prompt_templates");

  private async changePrompts(
    failure: string,
    saveFailure: string,
    change: (settings: SettingsData) => SettingsData["prompts"] | null,
  ): Promise<SaveResult> {
    try {
      return await this.settings.exclusive(async (writer: SettingsWriter) => {
        const settings = await writer.fresh();
        const prompts = change(settings);
        if (prompts === null) return SAVED;
        try {
          await writer.save({ ...settings, prompts });
          return SAVED;
        } catch (error) {
          // Nothing of the change is kept: the page goes on showing the cached document.
          console.error(`${TAG} ${saveFailure}`, redactForLog(error));
          return refused(error);
        }
      });
    } catch (error) {
      console.error(`${TAG} ${failure}`, redactForLog(error));
      return refused(error);
    }
  }
}
