import { type MockInstance, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../../bridge";
import { FakeBridge, settle } from "../../test/fakeBridge";
import type { MCPServerConfig } from "../../types/settings";
import { FALLBACK_SHORTCUT, UiWindowManager } from "./UiWindowManager";
import { UiMcpService } from "./UiMcpService";
import { LLM_NOT_OK, LLM_STATUS_EVENT, UiLlmService } from "./UiLlmService";
import { NO_FILES_SELECTED, UiFileService } from "./UiFileService";

let fake: FakeBridge;
let errors: MockInstance<typeof console.error>;

beforeEach(() => {
  fake = new FakeBridge().install();
  vi.spyOn(console, "log").mockImplementation(() => {});
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  fake.uninstall();
});

const server: MCPServerConfig = {
  id: "mcp-1",
  name: "Files",
  url: "http://127.0.0.1:8000/mcp",
  enabled: true,
  autoReconnect: true,
  reconnectDelay: 5,
  timeoutSeconds: 30,
  metadata: {},
};

describe("UiMcpService", () => {
  const mcp = () => new UiMcpService(bridge);
  const operations = [
    { op: "getAllServers", run: () => mcp().getAllServers(), cmd: "mcp_get_all_servers", args: {}, log: "Failed to get all MCP servers:" },
    { op: "addServer", run: () => mcp().addServer(server), cmd: "mcp_add_server", args: { config: server }, log: "Failed to add MCP server:" },
    { op: "removeServer", run: () => mcp().removeServer("mcp-1"), cmd: "mcp_remove_server", args: { serverId: "mcp-1" }, log: "Failed to remove MCP server:" },
    { op: "connectToServer", run: () => mcp().connectToServer("mcp-1"), cmd: "mcp_connect_server", args: { serverId: "mcp-1" }, log: "Failed to connect to MCP server:" },
    { op: "disconnectFromServer", run: () => mcp().disconnectFromServer("mcp-1"), cmd: "mcp_disconnect_server", args: { serverId: "mcp-1" }, log: "Failed to disconnect from MCP server:" },
    {
      op: "callTool",
      run: () => mcp().callTool("mcp-1", "read_file", { path: "/tmp/a" }),
      cmd: "mcp_call_tool",
      args: { serverId: "mcp-1", toolName: "read_file", arguments: { path: "/tmp/a" } },
      log: "Failed to call MCP tool:",
    },
  ];

  it.each(operations)("$op sends $cmd and hands back the envelope as it arrived", async ({ run, cmd, args }) => {
    const envelope = { success: false, data: null, error: "Configuration error: Failed to connect: refused" };
    fake.reply(cmd, envelope);
    await expect(run()).resolves.toEqual(envelope);
    expect(fake.calls(cmd)).toEqual([args]);
  });

  it.each(operations)("$op turns a rejected call into a failed envelope", async ({ run, cmd, log }) => {
    fake.fail(cmd, "missing field `serverId`");
    await expect(run()).resolves.toEqual({ success: false, data: null, error: "missing field `serverId`" });
    expect(errors).toHaveBeenCalledWith(`[MCP Service] ${log}`, "missing field `serverId`");
  });
});

describe("UiWindowManager", () => {
  const windows = () => new UiWindowManager(bridge);
  const element = (scrollHeight: number): HTMLElement => {
    const div = document.createElement("div");
    Object.defineProperty(div, "scrollHeight", { value: scrollHeight });
    return div;
  };
  const operations = [
    { op: "showLauncher", run: () => windows().showLauncher(), cmd: "show_window", args: {}, log: "Failed to show launcher" },
    { op: "hideLauncher", run: () => windows().hideLauncher(), cmd: "hide_window", args: {}, log: "Failed to hide launcher" },
    {
      op: "resizeToFitContent",
      run: () => windows().resizeToFitContent(element(240)),
      cmd: "set_window_size",
      args: { width: 680, height: 240 },
      log: "Failed to set window size",
    },
    {
      op: "resizeToFitContent (no content height)",
      run: () => windows().resizeToFitContent(element(0)),
      cmd: "set_window_size",
      args: { width: 680, height: null },
      log: "Failed to set window size",
    },
    { op: "openSettingsWindow", run: () => windows().openSettingsWindow(), cmd: "open_settings_window", args: {}, log: "Failed to open settings window" },
    { op: "closeSettingsWindow", run: () => windows().closeSettingsWindow(), cmd: "close_settings_window", args: {}, log: "Failed to close settings window" },
    { op: "openHelpWindow", run: () => windows().openHelpWindow(), cmd: "open_help_window", args: {}, log: "Failed to open help window" },
    { op: "closeHelpWindow", run: () => windows().closeHelpWindow(), cmd: "close_help_window", args: {}, log: "Failed to close help window" },
    {
      op: "resizeSettingsToFitContent (no container)",
      run: () => windows().resizeSettingsToFitContent(),
      cmd: "resize_settings_window",
      args: { width: 800, height: 600 },
      log: "Failed to resize settings window",
    },
    {
      op: "resizeHelpToFitContent",
      run: () => windows().resizeHelpToFitContent(),
      cmd: "resize_help_window",
      args: { width: 600, height: 500 },
      log: "Failed to resize help window",
    },
    {
      op: "registerGlobalShortcut",
      run: () => windows().registerGlobalShortcut("cmd+k"),
      cmd: "register_global_shortcut",
      args: { shortcut: "cmd+k" },
      log: "Failed to register global shortcut",
    },
  ];

  it.each(operations)("$op sends $cmd", async ({ run, cmd, args }) => {
    fake.reply(cmd, null);
    await expect(run()).resolves.toBeUndefined();
    expect(fake.calls(cmd)).toEqual([args]);
  });

  it.each(operations)("$op logs a failure and resolves", async ({ run, cmd, log }) => {
    fake.fail(cmd, "Window management error: gone");
    await expect(run()).resolves.toBeUndefined();
    expect(errors).toHaveBeenCalledWith(`[Window Manager] ${log}`, "Window management error: gone");
  });

  it.each([
    { name: "the back end's default", answer: (f: FakeBridge) => f.reply("get_default_shortcut", "cmd+`"), registered: "cmd+`" },
    { name: "the fallback", answer: (f: FakeBridge) => f.fail("get_default_shortcut", "no"), registered: FALLBACK_SHORTCUT },
  ])("initializeHotkey registers $name", async ({ answer, registered }) => {
    answer(fake);
    fake.reply("register_global_shortcut", null);
    await windows().initializeHotkey();
    expect(fake.calls("register_global_shortcut")).toEqual([{ shortcut: registered }]);
  });

  it("resizeSettingsToFitContent measures the first marked container", async () => {
    fake.reply("resize_settings_window", null);
    document.body.innerHTML = '<div data-settings-container style="margin-top: 0.5px"></div><div data-settings-container></div>';
    const container = document.querySelector<HTMLElement>("[data-settings-container]");
    Object.defineProperty(container, "scrollHeight", { value: 620 });
    vi.spyOn(window.screen, "height", "get").mockReturnValue(1000);
    await windows().resizeSettingsToFitContent();
    document.querySelector<HTMLElement>("[data-settings-container]")?.style.setProperty("padding-bottom", "300px");
    await windows().resizeSettingsToFitContent();
    expect(fake.calls("resize_settings_window")).toEqual([
      { width: 800, height: 670 },
      { width: 800, height: 900 },
    ]);
    document.body.innerHTML = "";
  });

  it("resizeSettingsDynamic fits the window 100 ms later", async () => {
    vi.useFakeTimers();
    fake.reply("resize_settings_window", null);
    windows().resizeSettingsDynamic();
    await vi.advanceTimersByTimeAsync(99);
    expect(fake.calls("resize_settings_window")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.calls("resize_settings_window")).toHaveLength(1);
    vi.useRealTimers();
  });
});

describe("UiLlmService", () => {
  const okReply = (ok: boolean) => ({ success: true, data: { ok, enabled_models_count: ok ? 1 : 0 }, error: null });

  it("subscribes to the status event, then asks llm_is_ok once; later calls do nothing", async () => {
    fake.reply("llm_is_ok", okReply(true));
    const llm = new UiLlmService(bridge);
    await Promise.all([llm.setupEventListeners(), llm.setupEventListeners()]);
    await llm.setupEventListeners();
    expect(fake.messages).toEqual([
      { kind: "listen", event: LLM_STATUS_EVENT },
      { kind: "invoke", cmd: "llm_is_ok", args: {} },
    ]);
    expect([llm.isInitialized(), llm.isOk()]).toEqual([true, true]);
  });

  it.each([
    { status: "ok", after: [true, true] },
    { status: "not_ok", after: [true, false] },
    { status: "degraded", after: [false, false] },
  ])("a status event $status leaves initialized and ok at $after", async ({ status, after }) => {
    fake.reply("llm_is_ok", { success: false, data: null, error: "unavailable" });
    const llm = new UiLlmService(bridge);
    await llm.setupEventListeners();
    fake.emit(LLM_STATUS_EVENT, { component: "llm", status });
    expect([llm.isInitialized(), llm.isOk()]).toEqual(after);
  });

  it("keeps a status event that arrives while the question is out over the older answer", async () => {
    let answer: (value: unknown) => void = () => {};
    fake.on("llm_is_ok", () => new Promise((resolve) => (answer = resolve)));
    const llm = new UiLlmService(bridge);
    const setup = llm.setupEventListeners();
    await settle();
    fake.emit(LLM_STATUS_EVENT, { component: "llm", status: "ok" });
    answer(okReply(false));
    await setup;
    expect(llm.isOk()).toBe(true);
  });

  it("without a usable model answers the not-ok envelope and sends no formatting command", async () => {
    fake.reply("llm_is_ok", okReply(false));
    const llm = new UiLlmService(bridge);
    await expect(llm.formatResult("read_file", "show a", { text: "x" }, {})).resolves.toEqual({
      success: false,
      data: null,
      error: LLM_NOT_OK,
    });
    expect(fake.calls("llm_format_result")).toHaveLength(0);
    expect(llm.isInitialized()).toBe(true);
  });

  it("with a usable model formats the result, asking the status only while it is not ok", async () => {
    const formatted = { success: true, data: "The file holds x.", error: null };
    fake.reply("llm_is_ok", okReply(true)).reply("llm_format_result", formatted);
    const llm = new UiLlmService(bridge);
    await expect(llm.formatResult("read_file", "show a", { text: "x" }, { path: "a" })).resolves.toEqual(formatted);
    await llm.formatResult("read_file", "show b", {}, {});
    expect(fake.calls("llm_is_ok")).toHaveLength(1);
    expect(fake.calls("llm_format_result")[0]).toEqual({
      toolName: "read_file",
      userQuery: "show a",
      resultData: { text: "x" },
      parametersUsed: { path: "a" },
    });
  });

  it("keeps the models the last status left out, from the question and then from each event", async () => {
    const refused = { id: "m1", name: "Local", provider: "ollama", reason: "HTTP request error: connecting to 127.0.0.1:11434 failed: Connection refused" };
    fake.reply("llm_is_ok", {
      success: true,
      data: { ok: false, enabled_models_count: 0, disabled_models: [refused, { id: 7, reason: "not an entry" }, null] },
      error: null,
    });
    const llm = new UiLlmService(bridge);
    const seen: unknown[] = [];
    const unsubscribe = llm.onDisabledModelsChanged((models) => seen.push(models));
    await llm.setupEventListeners();
    expect(llm.getDisabledModels()).toEqual([refused]);

    const unauthorized = { id: "m2", name: "GPT", provider: "openai", reason: "Configuration error: API error 401 Unauthorized" };
    fake.emit(LLM_STATUS_EVENT, { component: "llm", status: "ok", disabled_models: [unauthorized] });
    expect(llm.getDisabledModels()).toEqual([unauthorized]);
    // An event of an older back end, without the list, leaves none.
    fake.emit(LLM_STATUS_EVENT, { component: "llm", status: "not_ok" });
    expect(llm.getDisabledModels()).toEqual([]);
    expect(seen).toEqual([[refused], [unauthorized], []]);

    unsubscribe();
    fake.emit(LLM_STATUS_EVENT, { component: "llm", status: "ok", disabled_models: [refused] });
    expect(seen).toHaveLength(3);
  });

  it.each([
    { name: "the status question", cmd: "llm_is_ok", error: LLM_NOT_OK, log: "[LLM Service] Failed to check ok status:" },
    { name: "the formatting command", cmd: "llm_format_result", error: "timed out", log: "[LLM Service] Failed to format result:" },
  ])("a rejected $name gives a failed envelope", async ({ cmd, error, log }) => {
    fake.reply("llm_is_ok", okReply(true)).fail(cmd, "timed out");
    const llm = new UiLlmService(bridge);
    await expect(llm.formatResult("t", "q", {}, {})).resolves.toEqual({ success: false, data: null, error });
    expect(errors).toHaveBeenCalledWith(log, "timed out");
  });
});

describe("UiFileService", () => {
  it.each([
    {
      name: "no options: one file, titled Select File, no filters",
      options: undefined,
      sent: { multiple: false, filters: [], title: "Select File" },
    },
    {
      name: "given options",
      options: { multiple: true, filters: [{ name: "Python", extensions: ["py"] }], title: "Attach" },
      sent: { multiple: true, filters: [{ name: "Python", extensions: ["py"] }], title: "Attach" },
    },
  ])("opens the dialog with $name", async ({ options, sent }) => {
    fake.dialogAnswer = () => ["/home/u/a.py"];
    await expect(new UiFileService(bridge).openFileDialog(options)).resolves.toEqual({ success: true, data: ["/home/u/a.py"] });
    expect(fake.messages).toEqual([{ kind: "dialog.open", options: sent }]);
  });

  it.each([
    { name: "closed without a choice", answer: () => null, result: { success: false, error: NO_FILES_SELECTED } },
    { name: "failing", answer: () => Promise.reject("dialog.open not allowed"), result: { success: false, error: "dialog.open not allowed" } },
  ])("reports a dialog $name", async ({ answer, result }) => {
    fake.dialogAnswer = answer;
    await expect(new UiFileService(bridge).openFileDialog()).resolves.toEqual(result);
  });
});

describe("service singletons", () => {
  it.each([
    { present: false, exist: false },
    { present: true, exist: true },
  ])("with the page bridge present: $present, exist: $exist", async ({ present, exist }) => {
    if (!present) fake.uninstall();
    vi.resetModules();
    const commands = await import("./index");
    const settings = await import("../settings");
    const services = [commands.uiWindowManager, commands.uiMcpService, commands.uiLlmService, commands.uiFileService, settings.uiSettingsManager];
    expect(services.map((s) => s !== null)).toEqual(services.map(() => exist));
  });
});
