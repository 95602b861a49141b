import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { en } from "../../../locales";
import { settle } from "../../../test/fakeBridge";
import { renderSettingsWindow } from "../../../test/renderWindow";
import { makeSettings } from "../../../test/settingsFixture";
import type { SettingsData } from "../../../types/settings";

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
});

const nav = () => screen.getByRole("navigation", { name: en.settings.title });
const go = async (name: string) => userEvent.click(within(nav()).getByRole("button", { name }));

describe("SettingsPage", () => {
  it("shows a loading state while the settings cache is still empty, then the page", async () => {
    let answer: (settings: SettingsData) => void = () => {};
    await renderSettingsWindow({
      prepare: (bridge) => bridge.on("settings_get", () => new Promise((resolve) => (answer = resolve))),
    });
    expect(screen.getByRole("status")).toBeTruthy();
    answer(makeSettings({ general: { defaultMode: "vibe" } }));
    const mode = await screen.findByRole("combobox", { name: en.settings.general.defaultMode });
    expect((mode as HTMLSelectElement).value).toBe("vibe");
  });

  it("lists the eleven sections in order; the four to come show their own titles; an entry stays chosen", async () => {
    await renderSettingsWindow();
    const names = within(within(nav()).getByRole("list"))
      .getAllByRole("button")
      .map((b) => b.textContent);
    expect(names).toEqual([
      "General",
      "Theme",
      "Models",
      "Tools & Integrations",
      "Prompts",
      "Rules & Memories",
      "Indexing & Docs",
      "Network",
      "Script Run",
      "Advanced",
      "Lab",
    ]);
    for (const name of ["Rules & Memories", "Indexing & Docs", "Network", "Lab"]) {
      await go(name);
      expect(screen.getByRole("heading", { name }).textContent).toBe(name);
      expect(screen.getByText(en.placeholders.comingSoon)).toBeTruthy();
    }
    expect(within(nav()).getByRole("button", { name: "Lab" }).getAttribute("aria-current")).toBe("page");
  });

  it.each([
    {
      entry: "General",
      act: () => userEvent.selectOptions(screen.getByRole("combobox", { name: "Language" }), "中文"),
      write: { section: "general", key: "language", value: "zh" },
    },
    {
      entry: "General",
      act: () => userEvent.selectOptions(screen.getByRole("combobox", { name: "Default Mode" }), "Agent"),
      write: { section: "general", key: "defaultMode", value: "agent" },
    },
    {
      entry: "General",
      act: () => userEvent.click(screen.getByRole("checkbox", { name: "Auto Execute" })),
      write: { section: "general", key: "autoExecute", value: true },
    },
    {
      entry: "General",
      act: async () => fireEvent.change(screen.getByRole("slider", { name: "Results Display Time" }), { target: { value: "42" } }),
      write: { section: "general", key: "resultsTime", value: 42 },
    },
    {
      entry: "Theme",
      act: () => userEvent.selectOptions(screen.getByRole("combobox", { name: "Theme" }), "Dracula"),
      write: { section: "appearance", key: "theme", value: "dracula" },
    },
    {
      entry: "Theme",
      act: () => userEvent.click(screen.getByRole("button", { name: "70%" })),
      write: { section: "appearance", key: "opacity", value: 70 },
    },
    {
      entry: "Models",
      act: () => userEvent.selectOptions(screen.getByRole("combobox", { name: "Request Timeout" }), "2 minutes"),
      write: { section: "llm", key: "requestTimeout", value: 120 },
    },
    {
      entry: "Models",
      act: () => userEvent.selectOptions(screen.getByRole("combobox", { name: "Max Conversation History" }), "10 pairs"),
      write: { section: "llm", key: "maxConversationHistory", value: 10 },
    },
    {
      entry: "Script Run",
      act: () => userEvent.selectOptions(screen.getByRole("combobox", { name: "Default Script Language" }), "JavaScript"),
      write: { section: "script_run", key: "defaultLanguage", value: "javascript" },
    },
    {
      entry: "Script Run",
      act: () => userEvent.click(screen.getByRole("checkbox", { name: "Enable Safety Checks" })),
      write: { section: "script_run", key: "enableSafetyChecks", value: false },
    },
    {
      entry: "Advanced",
      act: () => userEvent.click(screen.getByRole("checkbox", { name: "Debug Mode" })),
      write: { section: "advanced", key: "debugMode", value: true },
    },
  ])("$entry writes its field $write.key", async ({ entry, act, write }) => {
    const { bridge, store } = await renderSettingsWindow();
    await go(entry);
    await act();
    await waitFor(() => expect(bridge.calls("settings_update_field")).toEqual([write]));
    const key = write.section === "script_run" ? "scriptRun" : (write.section as keyof SettingsData);
    expect((store?.stored[key] as unknown as Record<string, unknown>)[write.key]).toEqual(write.value);
  });

  it("fills the opacity button of the stored value, and none for the default 85", async () => {
    await renderSettingsWindow();
    await go("Theme");
    const pressed = () => screen.getAllByRole("button", { pressed: true }).map((b) => b.textContent);
    expect(screen.queryAllByRole("button", { pressed: true })).toEqual([]);
    await userEvent.click(screen.getByRole("button", { name: "70%" }));
    await waitFor(() => expect(pressed()).toEqual(["70%"]));
  });

  it("shows a stored results time of 0 as 0s at the slider's left end, and writes only what the user chose", async () => {
    const { bridge } = await renderSettingsWindow({ settings: makeSettings({ general: { resultsTime: 0 } }) });
    expect(screen.getByText("0s")).toBeTruthy();
    const slider = screen.getByRole("slider", { name: "Results Display Time" }) as HTMLInputElement;
    expect(slider.value).toBe("1");
    // What a browser sends for a key press on a range: input with the new value, then change.
    fireEvent.input(slider, { target: { value: "60" } });
    fireEvent.change(slider);
    await waitFor(() => expect(screen.getByText("60s")).toBeTruthy());
    expect(bridge.calls("settings_update_field").map((a) => a.value)).toEqual([60]);
  });

  it.each([
    { entry: "Advanced", field: "Max Results", typed: "", sent: null, shown: "8" },
    { entry: "Advanced", field: "Max Results", typed: "50", sent: 50, shown: "50" },
    { entry: "Script Run", field: "Execution Timeout", typed: "", sent: 30, shown: "30" },
    { entry: "Script Run", field: "Execution Timeout", typed: "0", sent: 30, shown: "30" },
    { entry: "Script Run", field: "Execution Timeout", typed: "45", sent: 45, shown: "45" },
    { entry: "Script Run", field: "Max Output Length", typed: "", sent: 10000, shown: "10000" },
  ])("$field typed as '$typed' sends $sent and then shows $shown", async ({ entry, field, typed, sent, shown }) => {
    const { bridge } = await renderSettingsWindow({ settings: makeSettings({ scriptRun: { timeoutSeconds: 12 } }) });
    await go(entry);
    const input = screen.getByRole("spinbutton", { name: field });
    await userEvent.click(input);
    fireEvent.change(input, { target: { value: typed } });
    await waitFor(() => expect(bridge.calls("settings_update_field").at(-1)?.value).toBe(sent));
    await userEvent.tab();
    await waitFor(() => expect((input as HTMLInputElement).value).toBe(shown));
  });

  // Each keystroke is written, and the store's answer (the fallback for an emptied timeout,
  // nothing for an emptied Max Results) comes back while the user still types.
  it.each([
    { entry: "Script Run", field: "Execution Timeout", keys: "{End}{Backspace}{Backspace}90", typing: "90", sent: [4, 30, 9, 90], then: "90" },
    { entry: "Script Run", field: "Execution Timeout", keys: "{End}{Backspace}{Backspace}", typing: "", sent: [4, 30], then: "30" },
    { entry: "Script Run", field: "Execution Timeout", keys: "{End}{Backspace}{Backspace}0", typing: "0", sent: [4, 30, 30], then: "30" },
    { entry: "Advanced", field: "Max Results", keys: "{End}{Backspace}", typing: "", sent: [null], then: "8" },
  ])("$field: $keys shows '$typing' while typed, sends $sent, then shows '$then'", async ({ entry, field, keys, typing, sent, then }) => {
    const { bridge } = await renderSettingsWindow({ settings: makeSettings({ scriptRun: { timeoutSeconds: 45 } }) });
    await go(entry);
    const input = screen.getByRole("spinbutton", { name: field }) as HTMLInputElement;
    await userEvent.click(input);
    await userEvent.keyboard(keys);
    await waitFor(() => expect(bridge.calls("settings_update_field").map((a) => a.value)).toEqual(sent));
    await settle();
    expect(input.value).toBe(typing);
    await userEvent.tab();
    expect(input.value).toBe(then);
  });

  it("closes an open dialog on Escape first, hides its window on the next Escape and on its close button", async () => {
    const { bridge } = await renderSettingsWindow();
    await go("Models");
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    const escape = () => {
      const event = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(escape()).toBe(true);
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Add Model" })).toBeNull());
    expect(bridge.calls("close_settings_window")).toHaveLength(0);
    expect(escape()).toBe(true);
    await waitFor(() => expect(bridge.calls("close_settings_window")).toHaveLength(1));
    // The close button leaves what is open as it is, for the next showing.
    await userEvent.click(screen.getByRole("button", { name: "Add" }));
    await userEvent.click(screen.getByRole("button", { name: en.settings.close }));
    await waitFor(() => expect(bridge.calls("close_settings_window")).toHaveLength(2));
    expect(screen.getByRole("dialog", { name: "Add Model" })).toBeTruthy();
  });

  it("fits its window to its content at 800 wide", async () => {
    const { bridge } = await renderSettingsWindow();
    await waitFor(() => expect(bridge.calls("resize_settings_window")[0]).toEqual({ width: 800, height: 600 }));
  });

  it("opens the maker's web site from its footer", async () => {
    const { bridge } = await renderSettingsWindow();
    await userEvent.click(screen.getByRole("button", { name: en.settings.visitWebsite }));
    await settle();
    expect(bridge.messages).toContainEqual({ kind: "opener.openUrl", url: "https://wendrel.ai" });
  });
});
