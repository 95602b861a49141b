import { type MockInstance, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../../bridge";
import { i18n } from "../../i18n";
import { FakeBridge, settle } from "../../test/fakeBridge";
import { FakeSettingsStore } from "../../test/fakeSettingsStore";
import { makeSettings } from "../../test/settingsFixture";
import type { MCPServerEntry, MCPTool } from "../../types/mcp";
import type { SettingsData } from "../../types/settings";
import type { ToolSuggestion } from "../../utils/launcherTools";
import { UiFileService } from "../commands/UiFileService";
import { UiLlmService } from "../commands/UiLlmService";
import { UiMcpService } from "../commands/UiMcpService";
import { UiWindowManager } from "../commands/UiWindowManager";
import { UiSettingsManager } from "../settings/UiSettingsManager";
import { StatusLogger } from "../status/StatusLogger";
import { type KeyPress, LauncherController } from "./LauncherController";

const ok = (data: unknown) => ({ success: true, data, error: null });

function server(id: string, name: string, tools: MCPTool[]): MCPServerEntry {
  return {
    config: { id, name, url: `http://127.0.0.1:1/${id}`, enabled: true, autoReconnect: true, reconnectDelay: 5, timeoutSeconds: 30, metadata: {} },
    state: { connectionStatus: "connected", availableTools: tools, availableResources: [], availablePrompts: [] },
  };
}

const SERVERS = [
  server("files", "Files", [
    { name: "read_file", description: "Reads a file" },
    { name: "write_file", description: "Writes a file" },
    { name: "list_dir", description: "Lists a folder" },
  ]),
  server("app-launcher-mcp", "App Launcher MCP", [{ name: "launch_calculator", description: "Opens the calculator" }]),
];

function serversInfo(servers: MCPServerEntry[]) {
  return { servers, totalServers: servers.length, connectedServers: servers.length, timestamp: "t" };
}

const suggestion = (name: string, serverId: string, actionType = "do", confidence = 0.9): ToolSuggestion => ({
  name,
  serverId,
  actionType,
  toolType: "file",
  confidence,
  reasoning: null,
  suggestedParameters: { path: "/tmp/a" },
});

/** A reply that is answered when the test says so. */
function held<T>() {
  let answer: (value: T) => void = () => {};
  const promise = new Promise<T>((resolve) => (answer = resolve));
  return { promise, answer };
}

const key = (k: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  ...mods,
});
const ctrl = (k: string) => key(k, { ctrlKey: true });

let fake: FakeBridge;
let logs: MockInstance[];
const unmounts: (() => void)[] = [];

interface Setup {
  settings?: SettingsData;
  servers?: MCPServerEntry[];
  /** Suggestions for a request text; a function may hold or fail. */
  suggest?: (text: string) => unknown;
  /** What `llm_is_ok` says; "unknown" fails it, so no status is learnt. */
  llm?: "ok" | "not ok" | "unknown";
}

async function launcher({ settings = makeSettings(), servers = SERVERS, suggest, llm = "ok" }: Setup = {}) {
  new FakeSettingsStore(fake, settings);
  fake.reply("mcp_get_all_servers", ok(serversInfo(servers)));
  if (llm === "unknown") fake.fail("llm_is_ok", "LLM error: not ready");
  else fake.reply("llm_is_ok", ok({ ok: llm === "ok", enabled_models_count: llm === "ok" ? 1 : 0 }));
  fake.reply("llm_clear_conversation_history", ok("cleared"));
  fake.on("launcher_get_suggestions", (args) => {
    const text = (args.request as { userInput: string }).userInput;
    return suggest ? suggest(text) : ok({ tools: [], suggestionSummary: "", totalAvailableTools: 0, llmEnabled: false });
  });
  fake.on("mcp_call_tool", () => ok({ content: [{ type: "text", text: '{"size": 3}' }], isError: false }));
  fake.reply("llm_format_result", ok("The file holds 3 bytes."));
  for (const cmd of ["get_default_shortcut", "register_global_shortcut", "show_window", "hide_window", "set_window_size", "open_settings_window", "open_help_window"]) {
    fake.reply(cmd, cmd === "get_default_shortcut" ? "cmd+`" : null);
  }
  const status = new StatusLogger();
  const focus = vi.fn();
  const scroll = vi.fn();
  const controller = new LauncherController({
    invoke: bridge.invoke,
    mcp: new UiMcpService(bridge),
    llm: new UiLlmService(bridge),
    files: new UiFileService(bridge),
    windows: new UiWindowManager(bridge),
    settings: new UiSettingsManager(bridge),
    status,
    t: (k, values) => i18n.t(k, values),
  });
  controller.setHost({ focusInput: focus, scrollConsoleBy: scroll });
  const unmount = controller.mount();
  unmounts.push(unmount);
  // Settings loaded, listeners up, the first tool list read.
  await vi.advanceTimersByTimeAsync(2000);
  await settle();
  const type = async (text: string) => {
    controller.changeInput(text);
    await settle();
  };
  return {
    controller,
    unmount,
    status,
    focus,
    scroll,
    type,
    state: () => controller.state,
    rows: () => controller.state.filteredTools.map((row) => row.name),
    statusText: () => status.getCurrentMessage()?.message,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeBridge().install();
  logs = (["log", "warn", "error"] as const).map((level) => vi.spyOn(console, level).mockImplementation(() => {}));
});

afterEach(() => {
  for (const unmount of unmounts.splice(0)) unmount();
  vi.useRealTimers();
  fake.uninstall();
});

describe("LauncherController start", () => {
  it("takes mode, auto toggle and language from the settings and lists every server's tools", async () => {
    const l = await launcher({
      settings: makeSettings({ general: { defaultMode: "agent", autoExecute: true }, scriptRun: { defaultLanguage: "javascript" } }),
    });
    expect([l.state().isLoading, l.state().mode, l.state().isAutoToggleEnabled, l.state().selectedLanguage]).toEqual([
      false,
      "agent",
      true,
      "javascript",
    ]);
    expect(l.state().availableTools.map((tool) => `${tool.mcpSource}/${tool.name}`)).toEqual([
      "Files/read_file",
      "Files/write_file",
      "Files/list_dir",
      "App Launcher MCP/launch_calculator",
    ]);
    expect([l.state().mcpInitialized, l.state().mcpConnectionStatus, l.state().isLoadingTools]).toEqual([true, "connected", false]);
    expect(fake.calls("register_global_shortcut")).toEqual([{ shortcut: "cmd+`" }]);
    expect(fake.calls("show_window")).toHaveLength(1);
  });

  it.each([
    { name: "a connected server", payload: { servers: [], connectedServers: 1 }, status: "connected" },
    { name: "a failed server", payload: { servers: [{ ...SERVERS[0], state: { connectionStatus: "failed", availableTools: [] } }], connectedServers: 0 }, status: "error" },
    { name: "nothing connected", payload: { servers: [], connectedServers: 0 }, status: "disconnected" },
    { name: "one still connecting", payload: { servers: [{ ...SERVERS[0], state: { connectionStatus: "connecting", availableTools: [] } }], connectedServers: 0 }, status: "before" },
  ])("follows the server status event: $name", async ({ payload, status }) => {
    const l = await launcher({ servers: [] });
    expect(l.state().mcpConnectionStatus).toBe("disconnected");
    fake.emit("mcp-server-status-changed", { connectedServers: 0, servers: [{ ...SERVERS[0], state: { connectionStatus: "failed", availableTools: [] } }] });
    fake.emit("mcp-server-status-changed", payload);
    expect(l.state().mcpConnectionStatus).toBe(status === "before" ? "error" : status);
  });
});

describe("LauncherController automatic requests", () => {
  it("asks for suggestions 300 ms after the last keystroke, emptying the list at each one", async () => {
    const l = await launcher({ suggest: () => ok({ tools: [suggestion("read_file", "files")] }) });
    l.controller.setAttachments(() => ["/home/u/notes.txt", "/home/u/dir/"]);
    await l.type("rea");
    await vi.advanceTimersByTimeAsync(200);
    await l.type("read");
    await vi.advanceTimersByTimeAsync(299);
    expect(fake.calls("launcher_get_suggestions")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(fake.calls("launcher_get_suggestions")).toEqual([
      {
        request: {
          userInput: "read",
          attachedFiles: [
            { path: "/home/u/notes.txt", name: "notes.txt" },
            { path: "/home/u/dir/", name: "/home/u/dir/" },
          ],
          minConfidence: 0.1,
          maxSuggestions: 8,
        },
      },
    ]);
    expect([l.rows(), l.state().selectedIndex, l.state().isExpanded]).toEqual([["read_file"], 0, true]);
    await l.type("read f");
    expect(l.rows()).toEqual([]);
  });

  it.each([
    { name: "three characters start nothing", text: "abc", autoExecute: true, runs: 0 },
    { name: "four start a run 2 s after the last keystroke", text: "abcd", autoExecute: true, runs: 1 },
    { name: "scriptRun.autoExecute off starts none", text: "abcd", autoExecute: false, runs: 0 },
  ])("vibe mode: $name", async ({ text, autoExecute, runs }) => {
    const l = await launcher({
      settings: makeSettings({ general: { defaultMode: "vibe" }, scriptRun: { autoExecute } }),
    });
    fake.reply("script_generate_and_execute", { success: true, generatedCode: "print(1)", executionResult: { success: true, stdout: "1\n", stderr: "" } });
    await l.type(text);
    await vi.advanceTimersByTimeAsync(1999);
    expect(fake.calls("script_generate_and_execute")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(fake.calls("script_generate_and_execute")).toHaveLength(runs);
    expect(fake.calls("launcher_get_suggestions")).toEqual([]);
  });

  it("vibe mode: Enter runs at once, also with automatic runs off, in the chosen language", async () => {
    const l = await launcher({ settings: makeSettings({ general: { defaultMode: "vibe" }, scriptRun: { autoExecute: false } }) });
    fake.reply("script_generate_and_execute", { success: true, generatedCode: "console.log(1)", executionResult: { success: true, stdout: "1", stderr: "" } });
    l.controller.setSelectedLanguage("javascript");
    await l.type("print one");
    expect(l.controller.inputKey(key("Enter"))).toBe(true);
    await settle();
    expect(fake.calls("script_generate_and_execute")).toEqual([{ userQuery: "print one", language: "javascript", attachedFiles: [] }]);
    expect([l.state().isShowingResults, l.state().currentQuery, l.state().inputValue]).toEqual([true, "print one", ""]);
  });

  it("vibe mode: before the model status is known typing starts nothing and Enter does nothing", async () => {
    const l = await launcher({ settings: makeSettings({ general: { defaultMode: "vibe" } }), llm: "unknown" });
    await l.type("print one");
    l.controller.submit();
    await vi.advanceTimersByTimeAsync(3000);
    expect([fake.calls("script_generate_and_execute"), l.state().isExpanded]).toEqual([[], true]);
  });
});

describe("LauncherController numbered requests", () => {
  it("drops a slow reply for an older text and analyses the text whose pause ended meanwhile", async () => {
    const replies = new Map<string, ReturnType<typeof held<unknown>>>();
    const l = await launcher({
      suggest: (text) => {
        const reply = held<unknown>();
        replies.set(text, reply);
        return reply.promise;
      },
    });
    await l.type("read");
    await vi.advanceTimersByTimeAsync(300);
    await l.type("write");
    await vi.advanceTimersByTimeAsync(300);
    // The second pause ended while the first request ran: nothing asked yet for "write".
    expect(fake.calls("launcher_get_suggestions").map((c) => (c.request as { userInput: string }).userInput)).toEqual(["read"]);
    replies.get("read")?.answer(ok({ tools: [suggestion("read_file", "files")] }));
    await settle();
    expect(l.rows()).toEqual([]);
    expect(fake.calls("launcher_get_suggestions").map((c) => (c.request as { userInput: string }).userInput)).toEqual(["read", "write"]);
    replies.get("write")?.answer(ok({ tools: [suggestion("write_file", "files")] }));
    await settle();
    expect(l.rows()).toEqual(["write_file"]);
    expect(l.state().isLLMAnalyzing).toBe(false);
  });

  it("fills nothing with a reply that arrives after Clear or a mode switch", async () => {
    for (const leave of ["clear", "mode"] as const) {
      const reply = held<unknown>();
      const l = await launcher({ suggest: () => reply.promise });
      await l.type("read");
      await vi.advanceTimersByTimeAsync(300);
      if (leave === "clear") {
        void l.controller.clear();
        await vi.advanceTimersByTimeAsync(300);
      } else {
        l.controller.switchMode("agent");
      }
      reply.answer(ok({ tools: [suggestion("read_file", "files")] }));
      await settle();
      expect([leave, l.rows(), l.state().isExpanded]).toEqual([leave, [], false]);
      l.unmount();
    }
  });
});

describe("LauncherController auto-run in agent mode", () => {
  const agentWithAuto = makeSettings({ general: { defaultMode: "agent", autoExecute: true } });
  const mixed = () =>
    ok({
      tools: [suggestion("write_file", "files", "do", 0.9), suggestion("launch_calculator", "app-launcher-mcp", "get", 0.8), suggestion("read_file", "files", "get", 0.7)],
    });

  it("highlights the first 'get' tool that launches nothing and runs it 200 ms after the list shows", async () => {
    const l = await launcher({ settings: agentWithAuto, suggest: mixed });
    await l.type("read it");
    await vi.advanceTimersByTimeAsync(300);
    await settle();
    expect([l.rows(), l.state().selectedIndex]).toEqual([["write_file", "launch_calculator", "read_file"], 2]);
    await vi.advanceTimersByTimeAsync(199);
    expect(fake.calls("mcp_call_tool")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(fake.calls("mcp_call_tool")).toEqual([{ serverId: "files", toolName: "read_file", arguments: { path: "/tmp/a" } }]);
  });

  it("never runs a tool of the built-in app launcher by itself", async () => {
    const l = await launcher({ settings: agentWithAuto, suggest: () => ok({ tools: [suggestion("launch_calculator", "app-launcher-mcp", "get")] }) });
    await l.type("calculator");
    await vi.advanceTimersByTimeAsync(1000);
    expect([l.rows(), l.state().selectedIndex, fake.calls("mcp_call_tool")]).toEqual([["launch_calculator"], 0, []]);
  });

  it("never runs after a submitted request", async () => {
    const l = await launcher({ settings: agentWithAuto, suggest: mixed });
    await l.type("read it");
    l.controller.submit();
    await vi.advanceTimersByTimeAsync(1000);
    expect([l.rows().length, l.state().currentQuery, fake.calls("mcp_call_tool")]).toEqual([3, "read it", []]);
  });

  it.each([
    { cancel: "new input", act: (l: Awaited<ReturnType<typeof launcher>>) => l.controller.changeInput("read it now") },
    { cancel: "Clear", act: (l: Awaited<ReturnType<typeof launcher>>) => void l.controller.clear() },
    { cancel: "a mode switch", act: (l: Awaited<ReturnType<typeof launcher>>) => l.controller.switchMode("launcher") },
    { cancel: "Back", act: (l: Awaited<ReturnType<typeof launcher>>) => l.controller.back() },
    { cancel: "unmount", act: (l: Awaited<ReturnType<typeof launcher>>) => l.unmount() },
    {
      cancel: "the tool leaving the list",
      act: (l: Awaited<ReturnType<typeof launcher>>) => {
        fake.reply("launcher_get_suggestions", ok({ tools: [suggestion("write_file", "files")] }));
        void l.controller.analyse("read it", true);
      },
    },
  ])("is cancelled by $cancel", async ({ act }) => {
    const l = await launcher({ settings: agentWithAuto, suggest: mixed });
    await l.type("read it");
    await vi.advanceTimersByTimeAsync(300);
    await settle();
    expect(l.state().selectedIndex).toBe(2);
    act(l);
    await settle();
    // Past the 200 ms of the pending run, before a new pause could end.
    await vi.advanceTimersByTimeAsync(250);
    expect(fake.calls("mcp_call_tool")).toEqual([]);
  });
});

describe("LauncherController tool runs", () => {
  const entry = { name: "read_file", description: "Reads a file", mcpSource: "Files", serverId: "files", isFromMCP: true, confidence: 0.85, llmParameters: {} };

  const longCause = `-32602 Invalid arguments: ${"Required at city; ".repeat(40)}`;
  it.each([
    { name: "a tool error", answer: () => ok({ content: [{ type: "text", text: "no such file" }], isError: true }), sections: ["[ERROR]", "[RAW DATA]"], errorLines: ["Tool reported an error", "no such file"] },
    { name: "a tool error with a long text", answer: () => ok({ content: [{ type: "text", text: longCause }], isError: true }), sections: ["[ERROR]", "[RAW DATA]"], errorLines: ["Tool reported an error", `${longCause.slice(0, 300)}…`] },
    { name: "a tool error without text", answer: () => ok({ content: [{ type: "image", data: "AA==" }], isError: true }), sections: ["[ERROR]", "[RAW DATA]"], errorLines: ["Tool reported an error"] },
    { name: "a failed call", answer: () => Promise.reject("Configuration error: Failed to call tool 'read_file': Connection error: Client not connected"), sections: ["[ERROR]"], errorLines: ["Configuration error: Failed to call tool 'read_file': Connection error: Client not connected"] },
    { name: "an envelope without error", answer: () => ({ success: false, data: null, error: null }), sections: ["[ERROR]"], errorLines: ["Unknown error"] },
  ])("in launcher mode shows the console for $name and says the run failed", async ({ answer, sections, errorLines }) => {
    const l = await launcher();
    fake.on("mcp_call_tool", answer);
    await l.type("read");
    await l.controller.toolRun(entry);
    const [session] = l.state().consoleSessions;
    expect(session?.sections.map((s) => s.title)).toEqual(sections);
    expect(session?.sections[0]?.lines.map((x) => x.content)).toEqual(errorLines);
    expect([session?.status, l.state().isShowingResults, l.statusText(), l.status.getCurrentMessage()?.level]).toEqual([
      "error",
      true,
      "Tool execution failed.",
      "error",
    ]);
  });

  it("in launcher mode confirms a success, empties the list and keeps the console hidden", async () => {
    const l = await launcher({ suggest: () => ok({ tools: [suggestion("read_file", "files")] }) });
    await l.type("read");
    await vi.advanceTimersByTimeAsync(300);
    await settle();
    l.controller.inputKey(key("Enter"));
    await settle();
    const [session] = l.state().consoleSessions;
    expect(session?.sections.map((s) => [s.title, s.lines.map((x) => x.content)])).toEqual([["[SUCCESS]", ["Tool executed successfully"]]]);
    expect([session?.status, l.state().isShowingResults, l.rows(), l.statusText()]).toEqual(["completed", false, [], "Tool executed."]);
    expect(fake.calls("llm_format_result")).toEqual([]);
  });

  it.each([
    // The hidden list was made for "read it": a new request is asked for, once.
    { request: "write it", asked: ["read it", "write it"], runs: "write_file" },
    // The hidden list answers the request typed again: it shows as it was.
    { request: "read it", asked: ["read it"], runs: "read_file" },
  ])("in launcher mode, Enter on $request typed while a failed run's console shows runs nothing and shows its list", async ({ request, asked, runs }) => {
    const l = await launcher({ suggest: (text) => ok({ tools: [suggestion(text.startsWith("write") ? "write_file" : "read_file", "files")] }) });
    fake.on("mcp_call_tool", () => ok({ content: [{ type: "text", text: "no such file" }], isError: true }));
    await l.type("read it");
    await vi.advanceTimersByTimeAsync(300);
    await settle();
    l.controller.inputKey(key("Enter"));
    await settle();
    expect(l.state().isShowingResults).toBe(true);
    await l.type(request);
    l.controller.inputKey(key("Enter"));
    await settle();
    // Well past the pause of an automatic request.
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    const userInputs = fake.calls("launcher_get_suggestions").map((args) => (args.request as { userInput: string }).userInput);
    expect([fake.calls("mcp_call_tool").length, l.state().isShowingResults, l.state().isExpanded, l.rows(), l.state().selectedIndex, userInputs]).toEqual([
      1,
      false,
      true,
      [runs],
      0,
      asked,
    ]);
    l.controller.inputKey(key("Enter"));
    await settle();
    expect(fake.calls("mcp_call_tool").map((args) => args.toolName)).toEqual(["read_file", runs]);
  });

  it("writes its success line in English whatever the language", async () => {
    const l = await launcher();
    await i18n.changeLanguage("zh");
    try {
      await l.controller.toolRun(entry);
    } finally {
      await i18n.changeLanguage("en");
    }
    const [session] = l.state().consoleSessions;
    expect(session?.sections.map((s) => [s.title, s.lines.map((x) => x.content)])).toEqual([["[SUCCESS]", ["Tool executed successfully"]]]);
  });

  it("is handled by the mode shown when its reply arrives", async () => {
    const reply = held<unknown>();
    const l = await launcher();
    fake.on("mcp_call_tool", () => reply.promise);
    await l.type("read");
    const run = l.controller.toolRun(entry);
    l.controller.switchMode("agent");
    reply.answer(ok({ content: [{ type: "text", text: '{"size": 3}' }], isError: false }));
    await run;
    const [session] = l.state().consoleSessions;
    expect(session?.sections.map((s) => s.title)).toEqual(["[RAW DATA]", "[RESULT]"]);
  });

  it("in agent mode shows the facts, the raw data (collapsed) and the model's account", async () => {
    const l = await launcher({ settings: makeSettings({ general: { defaultMode: "agent" } }) });
    await l.type("how big is /tmp/a");
    await l.controller.toolRun({ ...entry, llmParameters: { path: "/tmp/a" } });
    const [session] = l.state().consoleSessions;
    expect(session?.lines.map((x) => [x.type, x.content])).toEqual([
      ["command", "how big is /tmp/a"],
      ["info", "Tool: read_file"],
      ["info", "Reasoning: Reads a file"],
      ["info", "Confidence: 85%"],
      ["info", "Server: Files"],
      ["info", 'Parameters: {\n  "path": "/tmp/a"\n}'],
    ]);
    expect(session?.sections.map((s) => [s.title, s.lines.map((x) => x.content)])).toEqual([
      ["[RAW DATA]", ["{", '  "size": 3', "}"]],
      ["[RESULT]", ["The file holds 3 bytes."]],
    ]);
    expect([...l.state().collapsedSections]).toEqual([`${session?.id}-raw`]);
    expect(fake.calls("llm_format_result")).toEqual([
      { toolName: "read_file", userQuery: "how big is /tmp/a", resultData: '{\n  "size": 3\n}', parametersUsed: { path: "/tmp/a" } },
    ]);
    expect(l.statusText()).toBe("Tool executed.");
  });

  it("writes nothing when its reply arrives after Clear removed its session", async () => {
    const reply = held<unknown>();
    const l = await launcher();
    fake.on("mcp_call_tool", () => reply.promise);
    await l.type("read");
    const run = l.controller.toolRun(entry);
    void l.controller.clear();
    await vi.advanceTimersByTimeAsync(300);
    reply.answer(ok({ content: [{ type: "text", text: "late" }], isError: true }));
    await run;
    expect([l.state().consoleSessions, l.state().isShowingResults]).toEqual([[], false]);
  });

  it("leaves the list of a new request alone when a launcher-mode run ends after Clear", async () => {
    const reply = held<unknown>();
    const l = await launcher({ suggest: () => ok({ tools: [suggestion("write_file", "files")] }) });
    fake.on("mcp_call_tool", () => reply.promise);
    await l.type("read");
    const run = l.controller.toolRun(entry);
    void l.controller.clear();
    await vi.advanceTimersByTimeAsync(300);
    await l.type("write");
    await vi.advanceTimersByTimeAsync(300);
    await settle();
    expect(l.rows()).toEqual(["write_file"]);
    reply.answer(ok({ content: [{ type: "text", text: "done" }], isError: false }));
    await run;
    expect([l.rows(), l.state().selectedIndex, l.state().consoleSessions]).toEqual([["write_file"], 0, []]);
  });

  // A run whose session Clear removed starts no results timer that would close a later run's console.
  it.each([
    {
      mode: "agent",
      hold: (answer: Promise<unknown>) => fake.on("mcp_call_tool", () => answer),
      run: (l: Awaited<ReturnType<typeof launcher>>) => l.controller.toolRun(entry),
      late: ok({ content: [{ type: "text", text: "late" }], isError: false }),
    },
    {
      mode: "vibe",
      hold: (answer: Promise<unknown>) => fake.on("script_generate_and_execute", () => answer),
      run: (l: Awaited<ReturnType<typeof launcher>>) => l.controller.vibeRun("print one"),
      late: { success: true, generatedCode: "print(1)", executionResult: { success: true, stdout: "1", stderr: "" } },
    },
  ] as const)("$mode: a run ending after Clear leaves the next run's console open", async ({ mode, hold, run, late }) => {
    const l = await launcher({ settings: makeSettings({ general: { defaultMode: mode, resultsTime: 5 } }) });
    const firstReply = held<unknown>();
    hold(firstReply.promise);
    const cleared = run(l);
    void l.controller.clear();
    await vi.advanceTimersByTimeAsync(300);
    // The next run waits for its reply with the console shown.
    hold(new Promise(() => {}));
    void run(l);
    expect(l.state().isShowingResults).toBe(true);
    firstReply.answer(late);
    await cleared;
    await vi.advanceTimersByTimeAsync(5000);
    expect([l.state().isShowingResults, l.state().consoleSessions.map((session) => session.status)]).toEqual([true, ["running"]]);
  });

  it("ends every run before MCP has shown a tool as unavailable", async () => {
    const l = await launcher({ servers: [] });
    await l.controller.toolRun(entry);
    expect(l.state().consoleSessions[0]?.sections[0]?.lines[0]?.content).toBe("This tool is not available through MCP connection");
    expect([l.statusText(), fake.calls("mcp_call_tool")]).toEqual(["Tool execution failed.", []]);
  });

  it("leaves the console after general.resultsTime seconds, unless the user left it", async () => {
    const l = await launcher({ settings: makeSettings({ general: { defaultMode: "agent", resultsTime: 5 } }) });
    await l.controller.toolRun(entry);
    await vi.advanceTimersByTimeAsync(4999);
    expect(l.state().isShowingResults).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(l.state().isShowingResults).toBe(false);
    expect(l.focus).toHaveBeenCalled();
  });
});

describe("LauncherController vibe runs", () => {
  it("shows the script collapsed, the output cut to scriptRun.maxOutputLength and the error output", async () => {
    const l = await launcher({ settings: makeSettings({ general: { defaultMode: "vibe" }, scriptRun: { maxOutputLength: 5 } }) });
    fake.reply("script_generate_and_execute", {
      success: true,
      generatedCode: "print('hello world')",
      executionResult: { success: false, stdout: "hello world", stderr: "Traceback: boom", exit_code: 1 },
    });
    await l.controller.vibeRun("say hello");
    const [session] = l.state().consoleSessions;
    expect(session?.sections.map((s) => [s.title, s.lines.map((x) => x.content)])).toEqual([
      ["[SCRIPT]", ["print('hello world')"]],
      ["[OUTPUT]", ["hello\n… (+6)"]],
      ["[ERROR]", ["Trace\n… (+10)"]],
    ]);
    expect([session?.status, [...l.state().collapsedSections]]).toEqual(["error", [`${session?.id}-script`]]);
  });

  it("shows why a run failed beside what it wrote, when its error output does not say it", async () => {
    const l = await launcher({ settings: makeSettings({ general: { defaultMode: "vibe" } }) });
    const sections = async (executionResult: Record<string, unknown>) => {
      fake.reply("script_generate_and_execute", { success: true, generatedCode: "", executionResult });
      await l.controller.vibeRun("run it");
      const [session] = l.state().consoleSessions.slice(-1);
      return [session?.status, session?.sections.map((s) => [s.title, s.lines.map((x) => x.content)])];
    };
    const timeout = "Execution timeout after 30 seconds";
    expect(await sections({ success: false, stdout: "step 1\n", stderr: "warn\n", exit_code: null, error_message: timeout })).toEqual([
      "error",
      [
        ["[OUTPUT]", ["step 1\n"]],
        ["[ERROR]", ["warn\n", timeout]],
      ],
    ]);
    expect(await sections({ success: false, stdout: "", stderr: "", exit_code: 3, error_message: "The script exited with status 3" })).toEqual([
      "error",
      [["[ERROR]", ["The script exited with status 3"]]],
    ]);
    // A reason the error output already holds is shown once.
    expect(await sections({ success: false, stdout: "", stderr: "Traceback: boom", exit_code: 1, error_message: "Traceback: boom" })).toEqual([
      "error",
      [["[ERROR]", ["Traceback: boom"]]],
    ]);
    // Also when the back end sent a long one cut.
    const long = "Traceback: " + "x".repeat(5000);
    expect(await sections({ success: false, stdout: "", stderr: long, exit_code: 1, error_message: `${long.slice(0, 4096)}\u2026 (5011 bytes)` })).toEqual([
      "error",
      [["[ERROR]", [long]]],
    ]);
  });

  it("shows a refused request's text alone", async () => {
    const l = await launcher({ settings: makeSettings({ general: { defaultMode: "vibe" } }) });
    await l.controller.vibeRun("say hello");
    const [session] = l.state().consoleSessions;
    expect(session?.sections.map((s) => [s.title, s.lines.map((x) => x.content)])).toEqual([["[ERROR]", ["Unknown command: script_generate_and_execute"]]]);
    expect(session?.status).toBe("error");
  });
});

describe("LauncherController keys", () => {
  async function withList() {
    const l = await launcher({
      suggest: () => ok({ tools: [suggestion("read_file", "files", "get"), suggestion("write_file", "files"), suggestion("list_dir", "files")] }),
    });
    await l.type("file");
    await vi.advanceTimersByTimeAsync(300);
    await settle();
    return l;
  }

  it.each([
    { press: ctrl(","), cmd: "open_settings_window" },
    { press: key(",", { metaKey: true }), cmd: "open_settings_window" },
    { press: ctrl("/"), cmd: "open_help_window" },
    { press: ctrl("k"), cmd: "llm_clear_conversation_history" },
    { press: ctrl("2"), cmd: "mcp_call_tool" },
  ])("$press.key with Ctrl or Cmd calls $cmd, in the input and elsewhere", async ({ press, cmd }) => {
    for (const where of ["inputKey", "documentKey"] as const) {
      const l = await withList();
      const before = fake.calls(cmd).length;
      expect(l.controller[where](press)).toBe(true);
      await settle();
      expect(fake.calls(cmd).length - before).toBe(1);
      l.unmount();
    }
  });

  // While an input method composes, Enter confirms a candidate and the other keys work the
  // candidate list; WebKit may send the confirming Enter with keyCode 229 and isComposing false.
  it.each([
    { name: "Enter", press: key("Enter", { isComposing: true }) },
    { name: "Enter with keyCode 229", press: key("Enter", { keyCode: 229 }) },
    { name: "ArrowDown", press: key("ArrowDown", { isComposing: true }) },
    { name: "Tab", press: key("Tab", { isComposing: true }) },
    { name: "Escape", press: key("Escape", { isComposing: true }) },
  ])("leaves $name to the input method while it composes", async ({ press }) => {
    const l = await withList();
    expect(l.controller.inputKey(press)).toBe(false);
    await settle();
    expect([l.state().selectedIndex, l.state().inputValue, l.state().attachments, fake.calls("mcp_call_tool")]).toEqual([0, "file", [], []]);
  });

  it("runs the row of a digit only when it exists and the console is hidden", async () => {
    const l = await withList();
    l.controller.inputKey(ctrl("4"));
    await settle();
    expect(fake.calls("mcp_call_tool")).toEqual([]);
    l.controller.switchMode("agent");
    await l.controller.toolRun(l.state().availableTools[0]!);
    expect(l.state().isShowingResults).toBe(true);
    l.controller.inputKey(ctrl("1"));
    await settle();
    expect(fake.calls("mcp_call_tool")).toHaveLength(1);
  });

  it("moves the highlight with the arrows, wrapping, and attaches a typed path with Tab", async () => {
    const l = await withList();
    const moves = [key("ArrowUp"), key("ArrowDown"), key("ArrowDown"), key("ArrowDown")].map((press) => {
      l.controller.inputKey(press);
      return l.state().selectedIndex;
    });
    expect(moves).toEqual([2, 0, 1, 2]);
    await l.type("/home/u/notes.txt");
    await vi.advanceTimersByTimeAsync(300);
    await settle();
    expect(l.controller.inputKey(key("Tab"))).toBe(true);
    expect([l.state().attachments, l.state().inputValue]).toEqual([["/home/u/notes.txt"], ""]);
  });

  it("leaves Tab alone while the list is hidden, and Shift with Enter to the text area", async () => {
    const l = await launcher();
    l.controller.changeInput("/home/u/notes.txt");
    expect([l.controller.inputKey(key("Tab")), l.controller.inputKey(key("Enter", { shiftKey: true }))]).toEqual([false, false]);
    expect(l.state().attachments).toEqual([]);
  });

  it("toggles auto mode with Ctrl+A only, storing it; Cmd+A keeps selecting the text", async () => {
    const l = await launcher();
    expect(l.controller.inputKey(key("a", { metaKey: true }))).toBe(false);
    expect(l.controller.inputKey(ctrl("a"))).toBe(true);
    await settle();
    expect([l.state().isAutoToggleEnabled, l.statusText()]).toEqual([true, "Auto-execution is enabled."]);
    expect(fake.calls("settings_update_field")).toEqual([{ section: "general", key: "autoExecute", value: true }]);
    expect(l.controller.documentKey(ctrl("A"))).toBe(true);
    expect(l.state().isAutoToggleEnabled).toBe(false);
  });

  it("Ctrl+Escape leaves the console first, then collapses and hides the window; Escape alone empties the input", async () => {
    const l = await launcher({ settings: makeSettings({ general: { defaultMode: "agent" } }) });
    l.controller.changeInput("read /tmp/a");
    await l.controller.toolRun(l.state().availableTools[0]!);
    l.controller.changeInput(" ");
    expect(l.controller.inputKey(key("Escape"))).toBe(true);
    expect([l.state().inputValue, l.state().isShowingResults]).toEqual(["", true]);
    l.controller.inputKey(ctrl("Escape"));
    expect([l.state().isShowingResults, l.state().isExpanded, fake.calls("hide_window")]).toEqual([false, true, []]);
    l.controller.inputKey(ctrl("Escape"));
    await settle();
    expect([l.state().isExpanded, l.state().currentQuery, fake.calls("hide_window")]).toEqual([false, "", [{}]]);
  });

  it("Ctrl+Enter regenerates with the list shown and goes back with the console shown", async () => {
    const l = await withList();
    l.controller.inputKey(ctrl("Enter"));
    await vi.advanceTimersByTimeAsync(20);
    await settle();
    expect(fake.calls("launcher_get_suggestions")).toHaveLength(2);
    expect(l.statusText()).toBe("Analysis regenerated.");
    l.controller.switchMode("agent");
    await l.controller.toolRun(l.state().availableTools[0]!);
    l.controller.documentKey(ctrl("Enter"));
    expect([l.state().isShowingResults, l.state().inputValue]).toEqual([false, ""]);
    expect(l.focus).toHaveBeenCalled();
  });

  it("focuses the input with Ctrl+L and with Enter outside it, scrolls the console with the arrows", async () => {
    const l = await launcher({ settings: makeSettings({ general: { defaultMode: "agent" } }) });
    l.controller.inputKey(ctrl("l"));
    l.controller.documentKey(key("Enter"));
    expect(l.focus).toHaveBeenCalledTimes(2);
    await l.controller.toolRun(l.state().availableTools[0]!);
    l.controller.inputKey(key("ArrowDown"));
    l.controller.inputKey(key("ArrowUp"));
    expect(l.scroll.mock.calls).toEqual([[40], [-40]]);
  });
});

describe("LauncherController status line", () => {
  afterEach(async () => {
    await i18n.changeLanguage("en");
  });

  it("says the analysis was regenerated only once the new list is there", async () => {
    const first = held<unknown>();
    let asked = 0;
    const l = await launcher({
      suggest: () => (++asked === 1 ? first.promise : ok({ tools: [suggestion("write_file", "files")] })),
    });
    await l.type("write");
    await vi.advanceTimersByTimeAsync(300);
    const regenerated = l.controller.regenerate();
    await vi.advanceTimersByTimeAsync(20);
    expect(l.statusText()).toBe("Regenerating...");
    first.answer(ok({ tools: [suggestion("read_file", "files")] }));
    await regenerated;
    expect([l.statusText(), fake.calls("launcher_get_suggestions").length, l.state().isRegenerating]).toEqual(["Analysis regenerated.", 2, false]);
  });

  it("does not call a regeneration failed when typing replaced its request", async () => {
    const first = held<unknown>();
    let asked = 0;
    const l = await launcher({ suggest: () => (++asked === 1 ? first.promise : ok({ tools: [] })) });
    await l.type("write");
    await vi.advanceTimersByTimeAsync(300);
    const regenerated = l.controller.regenerate();
    await vi.advanceTimersByTimeAsync(20);
    // Typed on while the first request runs: its own request replaces the queued one.
    void l.controller.analyse("write more");
    first.answer(ok({ tools: [] }));
    await regenerated;
    expect(l.statusText()).toBe("Analysis regenerated.");
  });

  it("says so when the regenerated analysis fails", async () => {
    const l = await launcher({ suggest: () => ({ success: false, data: null, error: "LLM error: Analysis error: no JSON" }) });
    await l.type("write");
    await vi.advanceTimersByTimeAsync(300);
    const regenerated = l.controller.regenerate();
    await vi.advanceTimersByTimeAsync(20);
    await regenerated;
    expect([l.statusText(), l.status.getCurrentMessage()?.level]).toEqual(["Analysis regeneration failed.", "error"]);
  });

  it("keeps no \"Clearing...\" once Clear is done", async () => {
    const l = await launcher();
    l.controller.inputKey(ctrl("k"));
    expect(l.statusText()).toBe("Clearing...");
    await vi.advanceTimersByTimeAsync(300);
    await settle();
    expect([l.state().isClearing, l.statusText()]).toEqual([false, undefined]);
  });

  it.each([
    { name: "a failed reply", answer: () => ({ success: false, data: null, error: "LLM error: Analysis error: no JSON in the answer" }), shown: "LLM error: Analysis error: no JSON in the answer" },
    { name: "a rejected call", answer: () => Promise.reject("General error: the service is gone"), shown: "General error: the service is gone" },
  ])("agent mode: Enter whose analysis fails with $name shows the failure", async ({ answer, shown }) => {
    const l = await launcher({ settings: makeSettings({ general: { defaultMode: "agent" } }), suggest: answer });
    await l.type("weather in Paris");
    l.controller.inputKey(key("Enter"));
    await settle();
    const [session] = l.state().consoleSessions;
    expect(session?.lines.map((x) => x.content)).toEqual(["weather in Paris"]);
    expect(session?.sections.map((s) => [s.title, s.lines.map((x) => x.content)])).toEqual([["[ERROR]", [shown]]]);
    expect([session?.status, l.state().isShowingResults, l.statusText(), l.status.getCurrentMessage()?.level]).toEqual([
      "error",
      true,
      "Analysis failed.",
      "error",
    ]);
  });

  it.each([
    {
      text: "Regenerating...",
      start: (l: Awaited<ReturnType<typeof launcher>>) => {
        l.controller.changeInput("read");
        void l.controller.regenerate();
      },
    },
    {
      text: "Executing tool...",
      start: (l: Awaited<ReturnType<typeof launcher>>) => void l.controller.toolRun(l.state().availableTools[0]!),
    },
  ])("says $text in English whatever the language", async ({ text, start }) => {
    const l = await launcher({ suggest: () => new Promise(() => {}) });
    fake.on("mcp_call_tool", () => new Promise(() => {}));
    await i18n.changeLanguage("zh");
    start(l);
    await vi.advanceTimersByTimeAsync(20);
    expect(l.statusText()).toBe(text);
  });
});

describe("LauncherController waiting for the model", () => {
  const fakeModel = { id: "fake", name: "Fake", provider: "openai", enabled: true, isDefault: true, metadata: {}, config: {} };
  const withModel = makeSettings({ llm: { models: [fakeModel] } });
  const reply = (fallback: boolean, tools = [suggestion("read_file", "files")]) =>
    ok({ tools, suggestionSummary: fallback ? null : "{}", totalAvailableTools: 4, llmEnabled: true, llmFallback: fallback });
  const ASKING = ["loading", "Asking Fake..."];
  const FELL_BACK = ["warning", "No answer from Fake; showing tools matched by name."];
  const shown = (l: Awaited<ReturnType<typeof launcher>>) => {
    const message = l.status.getCurrentMessage();
    return message === null ? null : [message.level, message.message];
  };

  afterEach(async () => {
    await i18n.changeLanguage("en");
  });

  interface WaitCase {
    case: string;
    settings?: SettingsData;
    llm?: Setup["llm"];
    text?: string;
    /** Milliseconds after the request went out. */
    answerAt?: number;
    answer: unknown;
    waiting: string[] | null;
    after: string[] | null;
    lng?: string;
  }

  it.each<WaitCase>([
    { case: "a model that answers late", answer: reply(false), waiting: ASKING, after: null },
    { case: "a model that fails, the match by name answering", answer: reply(true), waiting: ASKING, after: FELL_BACK },
    { case: "a fallback that matches no tool", answer: reply(true, []), waiting: ASKING, after: FELL_BACK },
    { case: "a failed reply", answer: { success: false, data: null, error: "Tool suggestions failed: gone" }, waiting: ASKING, after: null },
    { case: "a model that answers within half a second", answerAt: 450, answer: reply(false), waiting: null, after: null },
    { case: "no usable model", llm: "not ok", answer: reply(false), waiting: null, after: null },
    { case: "no enabled model", settings: makeSettings(), answer: reply(false), waiting: null, after: null },
    { case: "two letters, which only the match by name answers", text: "rf", answer: reply(false), waiting: null, after: null },
    {
      case: "in Chinese",
      lng: "zh",
      answer: reply(true),
      waiting: ["loading", "正在询问 Fake..."],
      after: ["warning", "Fake 未能回答，显示按名称匹配的工具。"],
    },
  ])("says so while it waits and after: $case", async ({ settings = withModel, llm = "ok", text = "slow model test", answerAt = 2000, answer, waiting, after, lng }) => {
    const pending = held<unknown>();
    const l = await launcher({ settings, llm, suggest: () => pending.promise });
    if (lng !== undefined) await i18n.changeLanguage(lng);
    await l.type(text);
    await vi.advanceTimersByTimeAsync(300);
    expect(fake.calls("launcher_get_suggestions")).toHaveLength(1);
    const quiet = Math.min(answerAt, 499);
    await vi.advanceTimersByTimeAsync(quiet);
    expect(shown(l)).toBeNull();
    await vi.advanceTimersByTimeAsync(answerAt - quiet);
    expect(shown(l)).toEqual(waiting);
    pending.answer(answer);
    await settle();
    // Nothing left to come later either.
    await vi.advanceTimersByTimeAsync(1000);
    expect(shown(l)).toEqual(after);
    expect(l.state().isLLMAnalyzing).toBe(false);
  });

  it("leaves a later message in place when the model answers", async () => {
    const pending = held<unknown>();
    const l = await launcher({ settings: withModel, suggest: () => pending.promise });
    await l.type("slow model test");
    await vi.advanceTimersByTimeAsync(300 + 500);
    expect(shown(l)).toEqual(ASKING);
    l.controller.toggleAutoMode();
    pending.answer(reply(false));
    await settle();
    expect(shown(l)).toEqual(["info", "Auto-execution is enabled."]);
  });

  it("takes the fallback message away once the model answers again", async () => {
    let asked = 0;
    const l = await launcher({ settings: withModel, suggest: () => reply(++asked === 1) });
    await l.type("slow model test");
    await vi.advanceTimersByTimeAsync(300);
    await settle();
    expect(shown(l)).toEqual(FELL_BACK);
    await l.type("read the file");
    await vi.advanceTimersByTimeAsync(300);
    await settle();
    expect([shown(l), l.rows()]).toEqual([null, ["read_file"]]);
  });

  it("says nothing of a request that a mode switch left behind", async () => {
    const pending = held<unknown>();
    const l = await launcher({ settings: withModel, suggest: () => pending.promise });
    await l.type("slow model test");
    await vi.advanceTimersByTimeAsync(300 + 200);
    l.controller.switchMode("agent");
    await vi.advanceTimersByTimeAsync(2000);
    pending.answer(reply(true));
    await settle();
    expect(shown(l)).toEqual(["info", "Switched to Agent mode."]);
  });
});

describe("LauncherController logs", () => {
  it("never writes a secret of the settings or of an error text to the console log", async () => {
    const secret = "sk-very-secret-0123";
    const model = { id: "openai-1", name: "GPT", provider: "openai", enabled: true, isDefault: false, metadata: {}, config: { api_key: secret, organization: "org-secret" } };
    const l = await launcher({ settings: makeSettings({ llm: { models: [model] } }), suggest: () => Promise.reject(`LLM error: request failed api_key=${secret}`) });
    fake.fail("settings_update_field", `Settings error: {"api_key": "${secret}", "auth_token": "${secret}"}`);
    fake.fail("llm_clear_conversation_history", `LLM error: Bearer ${secret}`);
    l.controller.changeModel("openai-1");
    await l.type("read");
    await vi.advanceTimersByTimeAsync(300);
    void l.controller.clear();
    await vi.advanceTimersByTimeAsync(300);
    await settle();
    const written = logs.flatMap((spy) => spy.mock.calls.map((args: unknown[]) => JSON.stringify(args)));
    expect(written.some((entry) => entry.includes("LLM analysis") || entry.includes("Error during LLM analysis"))).toBe(true);
    expect(written.filter((entry) => entry.includes(secret) || entry.includes("org-secret"))).toEqual([]);
  });
});
