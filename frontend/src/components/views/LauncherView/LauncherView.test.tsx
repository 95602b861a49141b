import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { loadFrontEnd } from "../../../test/renderApp";
import { makeSettings } from "../../../test/settingsFixture";
import type { SettingsData } from "../../../types/settings";

const ok = (data: unknown) => ({ success: true, data, error: null });

const TOOLS = [
  { name: "read_file", description: "Reads a file" },
  { name: "weather", description: "" },
];

// The connected back end's one server list: the status event's, and the answer to the
// mcp_get_all_servers the controller sends two seconds on, which may land mid-test.
const SERVERS = {
  servers: [{ config: { id: "srv", name: "Tools" }, state: { connectionStatus: "connected", availableTools: TOOLS } }],
  totalServers: 1,
  connectedServers: 1,
  timestamp: "t",
};

const autoToggle = () => screen.getByTitle(/^Auto-select first 'get' tool on Enter/);
const attachButton = () => screen.getByRole("button", { name: "Add files as context for LLM suggestions and tool execution" });
type Launcher = Awaited<ReturnType<typeof renderLauncher>>;

async function renderLauncher(settings: SettingsData = makeSettings(), tools: unknown[] = [], placeholder = "Ask Velkin Anything...") {
  const app = await loadFrontEnd({
    settings,
    prepare: (bridge) => {
      for (const cmd of ["register_global_shortcut", "show_window", "hide_window", "set_window_size", "open_help_window"]) bridge.reply(cmd, null);
      bridge.reply("get_default_shortcut", "cmd+`");
      bridge.reply("llm_is_ok", ok({ ok: false, enabled_models_count: 0 }));
      bridge.reply("llm_clear_conversation_history", ok(null));
      bridge.reply("mcp_get_all_servers", ok(SERVERS));
      bridge.on("launcher_get_suggestions", () => ok({ tools }));
      bridge.reply("mcp_call_tool", ok({ content: [{ type: "text", text: "sunny" }], isError: false }));
    },
  });
  app.renderApp();
  const input = await screen.findByRole("textbox", { name: placeholder });
  // The server list arrives with a status event, as the back end sends it after connecting.
  await waitFor(() => expect(app.bridge.subscribedEvents()).toContain("mcp-server-status-changed"));
  act(() => app.bridge.emit("mcp-server-status-changed", SERVERS));
  return { ...app, input, user: userEvent.setup() };
}

describe("LauncherView", () => {
  it("lists suggestions for a typed request and runs the highlighted one with Enter", async () => {
    const l = await renderLauncher(makeSettings(), [
      { name: "weather", serverId: "srv", actionType: "get", toolType: "network", confidence: 0.8 },
      { name: "read", serverId: "srv", actionType: "do", toolType: "unknown", confidence: 0.39, reasoning: "Reads it" },
    ]);
    await screen.findByText("2 tools");
    await l.user.click(l.input);
    await l.user.paste("weather today");
    // Generous: a loaded machine renders slowly; this only proves nothing hung.
    const rows = await screen.findAllByTestId("tool-row", {}, { timeout: 10_000 });
    expect(rows.map((row) => row.textContent)).toEqual([
      "weatherToolsget80%No description availableCtrl+1",
      "readToolsdo39%Reads itCtrl+2",
    ]);
    expect(within(rows[1]!).getByText("39%").className).toContain("badge-error");
    expect(within(rows[0]!).getByText("80%").className).toContain("badge-success");
    await l.user.keyboard("{Enter}");
    await waitFor(() => expect(screen.getByTestId("status-text").textContent).toBe("Tool executed."), { timeout: 10_000 });
    expect(l.bridge.calls("mcp_call_tool")).toEqual([{ serverId: "srv", toolName: "weather", arguments: {} }]);
    expect(screen.queryAllByTestId("tool-row")).toEqual([]);
    expect(l.bridge.calls("set_window_size").at(-1)).toEqual({ width: 680, height: null });
  });

  it("runs nothing on the Enter that confirms an input method's candidate", async () => {
    const l = await renderLauncher(makeSettings(), [{ name: "weather", serverId: "srv", actionType: "get", confidence: 0.8 }]);
    await l.user.click(l.input);
    await l.user.paste("天气");
    await screen.findByTestId("tool-row", {}, { timeout: 10_000 });
    fireEvent.keyDown(l.input, { key: "Enter", isComposing: true });
    fireEvent.keyDown(l.input, { key: "Enter", keyCode: 229 });
    expect(l.bridge.calls("mcp_call_tool")).toEqual([]);
    fireEvent.keyDown(l.input, { key: "Enter" });
    await waitFor(() => expect(l.bridge.calls("mcp_call_tool")).toHaveLength(1));
  });

  it("switches modes with the control bar, storing the mode, and shows the language switch only in vibe mode", async () => {
    const l = await renderLauncher();
    expect(screen.queryByRole("group", { name: "Default Script Language" })).toBeNull();
    await l.user.click(screen.getByRole("button", { name: "Vibe Mode - Generate and execute scripts" }));
    await waitFor(() => expect(l.store?.stored.general.defaultMode).toBe("vibe"));
    expect(screen.getByTestId("status-text").textContent).toBe("Switched to Vibe mode.");
    const languages = screen.getByRole("group", { name: "Default Script Language" });
    await l.user.click(within(languages).getByRole("button", { name: "JavaScript" }));
    expect(within(languages).getByTestId("switch-highlight").className).toContain("translate-x-7");
  });

  it("attaches chosen files as chips, removes one by its position, and counts them on the button", async () => {
    const l = await renderLauncher();
    l.bridge.dialogAnswer = () => ["/home/u/report.txt", "/home/u/report.txt", "/home/u/dir/"];
    await l.user.click(screen.getByRole("button", { name: "Add files as context for LLM suggestions and tool execution" }));
    const chips = screen.getByTestId("attachment-chips");
    await waitFor(() => expect(within(chips).getAllByRole("button")).toHaveLength(3));
    expect(screen.getByTestId("attachment-count").textContent).toBe("3");
    expect(l.input.className).toContain("text-2xl");
    const dialog = l.bridge.messages.find((m) => m.kind === "dialog.open");
    expect(dialog?.kind === "dialog.open" && dialog.options.filters.map((f) => f.name)).toEqual(["All Files", "Text Files", "Data Files", "Documents"]);
    await l.user.click(within(chips).getAllByRole("button", { name: "Remove report.txt" })[1]!);
    expect(within(chips).getAllByTitle(/\//).map((chip) => chip.textContent)).toEqual(["report.txt", "/home/u/dir/"]);
  });

  // The controls are the launcher's own: a mouse click leaves typing where it was, the keys
  // keep walking them.
  it.each([
    { control: "a mode button clicked", act: (l: Launcher) => l.user.click(screen.getByRole("button", { name: "Agent Mode - Chat and get assistance" })), focus: "input" },
    { control: "the auto toggle clicked", act: (l: Launcher) => l.user.click(autoToggle()), focus: "input" },
    { control: "the language switch clicked", act: async (l: Launcher) => {
        await l.user.click(screen.getByRole("button", { name: "Vibe Mode - Generate and execute scripts" }));
        await l.user.click(screen.getByRole("button", { name: "JavaScript" }));
      }, focus: "input" },
    { control: "a model chosen with the mouse", act: (l: Launcher) => l.user.selectOptions(screen.getByRole("combobox", { name: "Select LLM Model" }), "b"), focus: "input" },
    { control: "a model chosen with the mouse in a popup holding the window's focus", act: async (l: Launcher) => {
        const select = screen.getByRole("combobox", { name: "Select LLM Model" });
        const hasFocus = vi.spyOn(document, "hasFocus").mockReturnValue(false);
        await l.user.selectOptions(select, "b");
        expect(document.activeElement).not.toBe(l.input);
        hasFocus.mockRestore();
        window.dispatchEvent(new FocusEvent("focus"));
      }, focus: "input" },
    { control: "a model chosen with the keys", act: async () => {
        const select = screen.getByRole("combobox", { name: "Select LLM Model" });
        select.focus();
        fireEvent.keyDown(select, { key: "ArrowDown" });
        fireEvent.change(select, { target: { value: "b" } });
      }, focus: "Select LLM Model" },
    ...[
      { key: "w", focus: "input" },
      { key: "ArrowDown", focus: "Select LLM Model" },
    ].map(({ key, focus }) => ({
      control: `the model select opened with the mouse, closed without a choice, and ${key} pressed`,
      act: async () => {
        const select = screen.getByRole("combobox", { name: "Select LLM Model" });
        fireEvent.mouseDown(select);
        select.focus();
        fireEvent.keyDown(select, { key });
      },
      focus,
    })),
    { control: "a mode button pressed with Space after Tab", act: async (l: Launcher) => {
        screen.getByRole("button", { name: "Agent Mode - Chat and get assistance" }).focus();
        await l.user.keyboard(" ");
      }, focus: "Agent Mode - Chat and get assistance" },
    { control: "the file dialog picked from", act: async (l: Launcher) => {
        l.bridge.dialogAnswer = () => ["/home/u/a.txt"];
        await l.user.click(attachButton());
        await waitFor(() => expect(screen.getByTestId("attachment-count").textContent).toBe("1"));
      }, focus: "input" },
    { control: "the file dialog opened with the keys and cancelled", act: async (l: Launcher) => {
        l.bridge.dialogAnswer = () => null;
        attachButton().focus();
        await l.user.keyboard(" ");
        await waitFor(() => expect(l.bridge.messages.some((m) => m.kind === "dialog.open")).toBe(true));
      }, focus: "input" },
    { control: "a suggestion row clicked", act: async (l: Launcher) => {
        await l.user.click(l.input);
        await l.user.paste("weather today");
        const [row] = await screen.findAllByTestId("tool-row", {}, { timeout: 10_000 });
        await l.user.click(row!);
        await waitFor(() => expect(l.bridge.calls("mcp_call_tool")).toHaveLength(1));
      }, focus: "input" },
    // WebKitGTK leaves a control drawn focused when the focus moves on while the file dialog has the window's.
    { control: "the file dialog opened with the keys, answering while it holds the window's focus", act: async (l: Launcher) => {
        l.bridge.dialogAnswer = () => null;
        const hasFocus = vi.spyOn(document, "hasFocus").mockReturnValue(false);
        attachButton().focus();
        await l.user.keyboard(" ");
        await waitFor(() => expect(l.bridge.messages.some((m) => m.kind === "dialog.open")).toBe(true));
        await act(async () => {});
        expect(document.activeElement).toBe(attachButton());
        hasFocus.mockRestore();
        window.dispatchEvent(new FocusEvent("focus"));
      }, focus: "input" },
  ])("leaves the keyboard's focus after $control with the $focus", async ({ act: use, focus }) => {
    const model = (id: string) => ({ id, name: id, provider: "ollama", enabled: true, isDefault: id === "a", metadata: {}, config: { base_url: "http://127.0.0.1:11434" } });
    const l = await renderLauncher(makeSettings({ llm: { models: [model("a"), model("b")] } }), [
      { name: "weather", serverId: "srv", actionType: "get", confidence: 0.8 },
    ]);
    await use(l);
    const focused = () => (document.activeElement === l.input ? "input" : (document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName));
    await waitFor(() => expect(focused()).toBe(focus));
  });

  // The window hidden and shown again (the hot key, the tray): WebKit hides its document and
  // shows it again. An input that had the keyboard keeps it untouched: no blur or focus, which
  // would end an input method's composition.
  it.each([
    { had: "the model select", use: async () => screen.getByRole("combobox", { name: "Select LLM Model" }).focus(), events: ["focus"] },
    { had: "the request, with text", use: async (l: Launcher) => {
        await l.user.click(l.input);
        await l.user.paste("weather");
      }, events: [] },
  ])("gives the request the keyboard when the window is shown again after $had had it", async ({ use, events }) => {
    const l = await renderLauncher();
    await use(l);
    const seen: string[] = [];
    for (const type of ["focus", "blur"]) l.input.addEventListener(type, () => seen.push(type));
    const visibility = vi.spyOn(document, "visibilityState", "get");
    for (const state of ["hidden", "visible"] as const) {
      visibility.mockReturnValue(state);
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
    }
    visibility.mockRestore();
    expect(document.activeElement).toBe(l.input);
    expect(seen).toEqual(events);
    expect((l.input as HTMLTextAreaElement).value).toBe(events.length === 0 ? "weather" : "");
  });

  it("offers the enabled models and stores the one chosen as the default", async () => {
    const model = (id: string, enabled: boolean, isDefault: boolean) => ({
      id,
      name: `Model ${id}`,
      provider: "ollama",
      enabled,
      isDefault,
      metadata: {},
      config: { base_url: "http://127.0.0.1:11434", model: "m" },
    });
    const l = await renderLauncher(makeSettings({ llm: { models: [model("a", true, false), model("b", false, false), model("c", true, true)] } }));
    const select = screen.getByRole("combobox", { name: "Select LLM Model" });
    expect([...select.querySelectorAll("option")].map((o) => o.textContent)).toEqual(["Model a", "Model c"]);
    expect((select as HTMLSelectElement).value).toBe("c");
    await l.user.selectOptions(select, "a");
    await waitFor(() => expect(l.store?.stored.llm.models.map((m) => m.isDefault)).toEqual([true, false, false]));
    await waitFor(() => expect(screen.getByTestId("status-text").textContent).toBe("Switched to Model a model."));
  });

  it("without an enabled model offers only the disabled 'No models available'", async () => {
    await renderLauncher();
    const options = [...screen.getByRole("combobox", { name: "Select LLM Model" }).querySelectorAll("option")];
    expect(options.map((o) => [o.textContent, o.disabled])).toEqual([["No models available", true]]);
  });

  it("draws only the last three console sessions and opens a collapsed section on a click", async () => {
    const l = await renderLauncher(makeSettings({ general: { defaultMode: "agent", resultsTime: 0 } }), [
      { name: "weather", serverId: "srv", actionType: "do", confidence: 0.8 },
    ]);
    for (const query of ["one", "two", "three", "four"]) {
      await l.user.click(l.input);
      await l.user.paste(query);
      await screen.findByTestId("tool-row", {}, { timeout: 10_000 });
      await l.user.keyboard("{Control>}1{/Control}");
      await waitFor(() => expect(screen.getAllByTestId("console-session").at(-1)?.dataset.status).toBe("completed"), { timeout: 10_000 });
    }
    const sessions = screen.getAllByTestId("console-session");
    expect(sessions.map((session) => within(session).getAllByText(/❯/)[0]?.parentElement?.textContent?.replace(/^\[[\d:]+\] ❯ /, ""))).toEqual([
      "two",
      "three",
      "four",
    ]);
    const raw = within(sessions.at(-1)!).getByRole("button", { name: /RAW DATA/ });
    expect(raw.getAttribute("aria-expanded")).toBe("false");
    await l.user.click(raw);
    expect(raw.getAttribute("aria-expanded")).toBe("true");
    expect(within(sessions.at(-1)!).getByText('"sunny"')).toBeTruthy();
    expect(screen.getByText("Back")).toBeTruthy();
  });

  it("names the platform's own modifier in the generate button's title", async () => {
    await renderLauncher();
    expect(screen.getByRole("button", { name: /Velkin!/ }).getAttribute("title")).toBe("Press Enter to generate, Ctrl+Enter to regenerate");
  });

  it("shows the Chinese texts from the table", async () => {
    await renderLauncher(makeSettings({ general: { language: "zh" } }), [], "问 Velkin 任何问题...");
    expect(screen.getByRole("combobox").querySelector("option")?.textContent).not.toBe("No models available");
    expect(screen.getByTestId("status-text").textContent).not.toContain("Launch with Intelligence");
  });
});
