import { type MockInstance, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../../bridge";
import { FakeBridge, settle } from "../../test/fakeBridge";
import { FakeSettingsStore } from "../../test/fakeSettingsStore";
import { makeSettings } from "../../test/settingsFixture";
import type { MCPServerEntry } from "../../types/mcp";
import type { MCPServerConfig, PromptTemplate, SettingsData } from "../../types/settings";
import { newModelFields } from "../../utils/models";
import { REDACTED } from "../../utils/redact";
import { UiMcpService } from "../commands/UiMcpService";
import { UiSettingsManager } from "../settings/UiSettingsManager";
import { SettingsPageOperations } from "./SettingsPageOperations";

let fake: FakeBridge;
let errors: MockInstance<typeof console.error>;
let warnings: MockInstance<typeof console.warn>;

beforeEach(() => {
  fake = new FakeBridge().install();
  vi.spyOn(console, "log").mockImplementation(() => {});
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
  warnings = vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  fake.uninstall();
});

const ok = (data: unknown = "done") => ({ success: true, data, error: null });
const refused = (error: string) => ({ success: false, data: null, error });

const server = (id: string, fields: Partial<MCPServerConfig> = {}): MCPServerConfig => ({
  id,
  name: id,
  url: `http://127.0.0.1:9/${id}`,
  enabled: true,
  autoReconnect: true,
  reconnectDelay: 5,
  timeoutSeconds: 30,
  metadata: {},
  ...fields,
});

/** Operations over a store holding `settings`, with a clock counting up from 1000 and pauses that end at once, or when `pause` says. */
async function operations(settings: SettingsData = makeSettings(), pause: () => Promise<void> = () => Promise.resolve()) {
  const store = new FakeSettingsStore(fake, settings);
  fake
    .reply("mcp_get_all_servers", ok({ servers: [], totalServers: 0, connectedServers: 0, timestamp: "t" }))
    .reply("mcp_add_server", ok())
    .reply("mcp_remove_server", ok())
    .reply("mcp_connect_server", ok())
    .reply("mcp_disconnect_server", ok());
  const manager = new UiSettingsManager(bridge, document.implementation.createHTMLDocument(""));
  await settle();
  let clock = 1000;
  const pauses: number[] = [];
  const ops = new SettingsPageOperations({
    settings: manager,
    mcp: new UiMcpService(bridge),
    bridge,
    now: () => clock++,
    sleep: (ms) => {
      pauses.push(ms);
      return pause();
    },
  });
  return { ops, store, manager, pauses };
}

/** The commands sent, with the MCP and settings writes of interest, in order. */
const trail = () =>
  fake.messages.flatMap((m) => {
    if (m.kind !== "invoke") return [];
    if (m.cmd === "settings_update_field") return [`write ${String(m.args.section)}.${String(m.args.key)}`];
    return m.cmd.startsWith("mcp_") && m.cmd !== "mcp_get_all_servers" ? [m.cmd] : [];
  });

// What an editor's dialog hears of its Add or Update: stored, or refused in the back end's words.
describe("the outcome of a dialog's change", () => {
  const why = "Settings error: Failed to write settings file: No space left on device";
  const fields = { name: "x", url: "http://127.0.0.1:8000/sse", enabled: true, autoReconnect: true, reconnectDelay: 5, timeoutSeconds: 30 };
  const template = { name: "t", description: "", template: "{user_input}", variables: ["user_input"], category: "tool_suggestion", enabled: true, isDefault: false };
  it.each([
    { name: "a model list the store refuses", fail: "settings_update_field", run: (ops: SettingsPageOperations) => ops.addModel(newModelFields()) },
    { name: "a server list the store refuses", fail: "settings_update_field", run: (ops: SettingsPageOperations) => ops.addMcpServer(fields) },
    { name: "a server the manager refuses", fail: "mcp_add_server", run: (ops: SettingsPageOperations) => ops.addMcpServer(fields) },
    { name: "an edited server the store refuses", fail: "settings_update_field", run: (ops: SettingsPageOperations) => ops.updateMcpServer("s", { name: "y" }).stored },
    { name: "templates the store refuses", fail: "settings_save", run: (ops: SettingsPageOperations) => ops.addPromptTemplate(template) },
  ])("$name", async ({ fail, run }) => {
    const { ops } = await operations(makeSettings({ mcp: { servers: [server("s")] } }));
    expect(await run(ops)).toEqual({ ok: true });
    if (fail === "mcp_add_server") fake.reply(fail, refused(why));
    else fake.fail(fail, why);
    expect(await run(ops)).toEqual({ ok: false, error: why });
  });

  it("of an edited server comes once its configuration is written, before the reconnection's pause ends", async () => {
    let endPause: () => void = () => {};
    const pausing = new Promise<void>((resolve) => (endPause = resolve));
    const { ops, store } = await operations(makeSettings({ mcp: { servers: [server("s")] } }), () => pausing);
    const update = ops.updateMcpServer("s", { name: "renamed" });
    expect(await update.stored).toEqual({ ok: true });
    expect(store.stored.mcp.servers[0]).toMatchObject({ name: "renamed", enabled: false });
    endPause();
    await update.done;
    expect(store.stored.mcp.servers[0]).toMatchObject({ name: "renamed", enabled: true });
  });
});

describe("single fields", () => {
  it("go to the field writer; the Script Run section as script_run; other sections nowhere", async () => {
    const { ops, store } = await operations();
    await ops.updateSettings("general", "resultsTime", 12);
    await ops.updateSettings("script_run", "timeoutSeconds", 45);
    await ops.updateSettings("prompts", "customTemplates", {});
    expect(fake.calls("settings_update_field")).toEqual([
      { section: "general", key: "resultsTime", value: 12 },
      { section: "script_run", key: "timeoutSeconds", value: 45 },
    ]);
    expect(store.stored.scriptRun.timeoutSeconds).toBe(45);
  });

  it("log a failure with the field and never a secret", async () => {
    const { ops } = await operations();
    fake.fail("settings_update_field", 'Settings error: bad value {"api_key":"sk-live-1"}');
    const models = [{ id: "openai-1", config: { api_key: "sk-live-1" } }];
    await ops.updateSettings("llm", "models", models);
    const logged = errors.mock.calls.filter(([text]) => String(text).includes("Failed to update setting"));
    expect(logged.map(([text]) => text)).toEqual([
      "[Settings Manager] Failed to update setting",
      "[SettingsPage] Failed to update setting",
    ]);
    expect(JSON.stringify(logged)).not.toContain("sk-live-1");
    expect(logged[1]?.[1]).toMatchObject({ section: "llm", key: "models", value: [{ config: { api_key: REDACTED } }] });
  });
});

describe("model operations", () => {
  it("never lose one of two quick additions", async () => {
    const { ops, store } = await operations();
    await Promise.all([
      ops.addModel({ ...newModelFields(), name: "first" }),
      ops.addModel({ ...newModelFields(), name: "second" }),
    ]);
    expect(store.stored.llm.models.map((m) => [m.name, m.isDefault])).toEqual([
      ["first", true],
      ["second", false],
    ]);
  });

  it("toggle, make default and remove by id", async () => {
    const { ops, store } = await operations();
    await ops.addModel({ ...newModelFields(), name: "a" });
    await ops.addModel({ ...newModelFields(), name: "b", provider: "ollama" });
    const [a, b] = store.stored.llm.models.map((m) => m.id);
    await ops.toggleModelEnabled(b ?? "");
    await ops.updateModel(b ?? "", { isDefault: true });
    expect(store.stored.llm.models.map((m) => [m.enabled, m.isDefault])).toEqual([
      [true, false],
      [false, true],
    ]);
    await ops.removeModel(b ?? "");
    expect(store.stored.llm.models.map((m) => [m.id, m.isDefault])).toEqual([[a, true]]);
    await ops.toggleModelEnabled("missing");
    expect(fake.calls("settings_update_field")).toHaveLength(5);
  });
});

describe("MCP server operations", () => {
  it("add to the settings, then to the manager, unconnected", async () => {
    const { ops, store } = await operations();
    await ops.addMcpServer({ name: "Files", url: "http://127.0.0.1:8000/sse", enabled: true, autoReconnect: true, reconnectDelay: 5, timeoutSeconds: 30 });
    const entry = { name: "Files", url: "http://127.0.0.1:8000/sse", enabled: true, autoReconnect: true, reconnectDelay: 5, timeoutSeconds: 30, metadata: {}, id: "mcp-1000" };
    expect(store.stored.mcp.servers).toEqual([entry]);
    expect(fake.calls("mcp_add_server")).toEqual([{ config: entry }]);
    expect(trail()).toEqual(["write mcp.servers", "mcp_add_server"]);
  });

  it("take an added server out of the settings again when the manager refuses it", async () => {
    const { ops, store } = await operations(makeSettings({ mcp: { servers: [server("kept")] } }));
    fake.reply("mcp_add_server", refused("Configuration error: Failed to add server: timeoutSeconds is null"));
    await ops.addMcpServer({ name: "x", url: "u", enabled: true, autoReconnect: true, reconnectDelay: 5, timeoutSeconds: null });
    expect(store.stored.mcp.servers.map((s) => s.id)).toEqual(["kept"]);
    expect(errors).toHaveBeenCalledWith("[SettingsPage] Failed to add MCP server to manager", expect.stringContaining("timeoutSeconds"));
  });

  it.each([
    {
      name: "renaming an enabled server writes it disabled, pauses, and writes it again",
      changes: { name: "renamed" },
      before: {},
      writes: [false, true],
      commands: ["write mcp.servers", "write mcp.servers"],
      pauses: [500],
    },
    {
      name: "disabling it writes once and disconnects it",
      changes: { enabled: false },
      before: {},
      writes: [false],
      commands: ["write mcp.servers", "mcp_disconnect_server"],
      pauses: [],
    },
    {
      name: "enabling a disabled one with a new URL writes once and connects it",
      changes: { enabled: true, url: "http://127.0.0.1:9/new" },
      before: { enabled: false },
      writes: [true],
      commands: ["write mcp.servers", "mcp_connect_server"],
      pauses: [],
    },
    {
      name: "the toggle only connects",
      changes: { connect: true },
      before: {},
      writes: [],
      commands: ["mcp_connect_server"],
      pauses: [],
    },
  ])("$name", async ({ changes, before, writes, commands, pauses }) => {
    const { ops, pauses: paused } = await operations(makeSettings({ mcp: { servers: [server("s", before)] } }));
    await ops.updateMcpServer("s", changes).done;
    const written = fake.calls("settings_update_field").map((a) => (a.value as MCPServerConfig[])[0]?.enabled);
    expect(written).toEqual(writes);
    expect(trail()).toEqual(commands);
    expect(paused).toEqual(pauses);
    expect(fake.calls("mcp_get_all_servers")).toHaveLength(1);
  });

  it("connect the built-in entry without a settings write, and refuse to configure it", async () => {
    const { ops } = await operations();
    await ops.updateMcpServer("app-launcher-mcp", { connect: true }).done;
    expect(warnings).not.toHaveBeenCalled();
    await ops.updateMcpServer("app-launcher-mcp", { name: "mine" }).done;
    expect(trail()).toEqual(["mcp_connect_server"]);
    expect(warnings).toHaveBeenCalledWith(
      "[SettingsPage] [updateMcpServer] Cannot update config for server not in settings:",
      "app-launcher-mcp",
    );
  });

  it.each([
    ["Configuration error: Failed to connect: Transport error: answered text/html", "The URL might be pointing to a web page instead of an MCP endpoint"],
    ["Connection refused", "Check if the MCP server is running and the URL is correct"],
    ["Unexpected content type application/json", "The server might not support the MCP protocol or wrong protocol used (try http:// instead of sse://)"],
  ])("give a hint for a failed connect: %s", async (error, hint) => {
    const { ops } = await operations(makeSettings({ mcp: { servers: [server("s")] } }));
    fake.reply("mcp_connect_server", refused(error));
    await ops.updateMcpServer("s", { connect: true }).done;
    expect(errors).toHaveBeenCalledWith("[SettingsPage] Failed to connect to MCP server", error);
    expect(warnings).toHaveBeenCalledWith(`[SettingsPage] Tip: ${hint}`);
  });

  it("put a removed server back in its place when the manager refuses the removal", async () => {
    const { ops, store } = await operations(makeSettings({ mcp: { servers: [server("a"), server("b"), server("c")] } }));
    fake.reply("mcp_remove_server", refused("Configuration error: Failed to remove server: busy"));
    await ops.removeMcpServer("b");
    expect(store.stored.mcp.servers.map((s) => s.id)).toEqual(["a", "b", "c"]);
    fake.reply("mcp_remove_server", ok());
    await ops.removeMcpServer("b");
    expect(store.stored.mcp.servers.map((s) => s.id)).toEqual(["a", "c"]);
  });

  it("follow the status event and load the list a second after starting", async () => {
    vi.useFakeTimers();
    try {
      const { ops } = await operations();
      const lists: MCPServerEntry[][] = [];
      ops.setServersListener((servers) => lists.push(servers));
      const stop = ops.watchMcpServers();
      await vi.advanceTimersByTimeAsync(0);
      const entry = { config: server("s"), state: { connectionStatus: "connected", availableTools: [], availableResources: [], availablePrompts: [] } };
      fake.emit("mcp-server-status-changed", { servers: [entry], totalServers: 1, connectedServers: 1, timestamp: "t" });
      fake.emit("mcp-server-status-changed", { unexpected: { api_key: "sk-9" } });
      expect(fake.calls("mcp_get_all_servers")).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1000);
      expect(lists.map((l) => l.length)).toEqual([1, 0]);
      expect(errors).toHaveBeenCalledWith("[SettingsPage] Raw payload:", { unexpected: { api_key: REDACTED } });
      stop();
      fake.emit("mcp-server-status-changed", { servers: [], totalServers: 0, connectedServers: 0, timestamp: "t" });
      expect(lists).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("prompt template operations", () => {
  const fields: Omit<PromptTemplate, "id"> = {
    name: "Mine",
    description: "",
    template: "{tool_descriptions} {user_input}",
    variables: ["tool_descriptions", "user_input"],
    category: "tool_suggestion",
    enabled: true,
    isDefault: false,
  };

  it("save the whole document read afresh, not the cache's older copy", async () => {
    const { ops, store, manager } = await operations();
    // Another window changed a section and this page has not heard of it yet.
    store.changeUnheard("advanced", { maxResults: 3, debugMode: true });
    expect(manager.getSettingsSync().advanced.maxResults).toBe(8);
    await ops.addPromptTemplate(fields);
    expect(store.stored.advanced).toEqual({ maxResults: 3, debugMode: true });
    expect(store.stored.prompts.defaultTemplates).toEqual({ tool_suggestion: "prompt-1000" });
    expect(manager.getSettingsSync()).toEqual(store.stored);
  });

  it("never lose one of two quick edits, nor a field written meanwhile", async () => {
    const { ops, store } = await operations();
    await Promise.all([
      ops.addPromptTemplate({ ...fields, name: "one" }),
      ops.updateSettings("general", "resultsTime", 33),
      ops.addPromptTemplate({ ...fields, name: "two", category: "script_run" }),
    ]);
    expect(Object.values(store.stored.prompts.customTemplates).map((t) => t.name)).toEqual(["one", "two"]);
    expect(store.stored.general.resultsTime).toBe(33);
  });

  it("edit, toggle and remove by id", async () => {
    const { ops, store } = await operations();
    await ops.addPromptTemplate(fields);
    await ops.updatePromptTemplate("prompt-1000", { template: "{user_input}", variables: ["user_input"] });
    await ops.togglePromptTemplateEnabled("prompt-1000");
    expect(store.stored.prompts.customTemplates["prompt-1000"]).toMatchObject({ template: "{user_input}", enabled: false });
    await ops.removePromptTemplate("prompt-1000");
    expect(store.stored.prompts).toEqual({ customTemplates: {}, defaultTemplates: {} });
    const saves = fake.calls("settings_save").length;
    await ops.removePromptTemplate("prompt-1000");
    expect(fake.calls("settings_save")).toHaveLength(saves);
  });

  it("keep nothing of a change whose save fails", async () => {
    const { ops, store, manager } = await operations();
    fake.fail("settings_save", "Settings error: Failed to write settings file: read-only");
    await ops.addPromptTemplate(fields);
    expect(store.stored.prompts.customTemplates).toEqual({});
    expect(manager.getSettingsSync().prompts.customTemplates).toEqual({});
    expect(errors).toHaveBeenCalledWith(
      "[SettingsPage] Failed to save settings after adding template",
      "Settings error: Failed to write settings file: read-only",
    );
  });
});
