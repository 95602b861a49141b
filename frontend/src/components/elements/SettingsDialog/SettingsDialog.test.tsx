import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { renderSettingsWindow } from "../../../test/renderWindow";
import { makeSettings } from "../../../test/settingsFixture";
import type { SettingsData } from "../../../types/settings";

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
});

const model = {
  id: "openai-1",
  name: "GPT",
  provider: "openai",
  enabled: true,
  isDefault: true,
  temperature: 0.7,
  maxTokens: 4000,
  metadata: {},
  config: { api_key: "sk-1", base_url: "https://api.openai.com/v1" },
};
const files = { id: "files", name: "files", url: "http://127.0.0.1:9/sse", enabled: false, autoReconnect: true, reconnectDelay: 5, timeoutSeconds: 30, metadata: {} };
const prompt = { id: "p1", name: "Mine", description: "", template: "{user_input}", variables: ["user_input"], category: "tool_suggestion", enabled: true, isDefault: false };

async function openDialog(section: string, opener: string, settings: SettingsData) {
  const app = await renderSettingsWindow({
    settings,
    prepare: (bridge) => {
      bridge.reply("mcp_get_all_servers", {
        success: true,
        data: { servers: [{ config: files, state: { connectionStatus: "disconnected" } }], totalServers: 1, connectedServers: 0, timestamp: "t" },
        error: null,
      });
    },
  });
  await userEvent.click(within(screen.getByRole("navigation", { name: "Settings" })).getByRole("button", { name: section }));
  const button = await screen.findByRole("button", { name: opener }, { timeout: 3000 });
  await userEvent.click(button);
  return { ...app, opener: button, dialog: screen.getByRole("dialog") };
}

/** A control of the dialog by its label (or, for a button, its text). */
const control = (dialog: HTMLElement, name: string): HTMLElement =>
  within(dialog).queryAllByLabelText(name)[0] ?? within(dialog).getByRole("button", { name });

// Every control of each dialog in the order Tab reaches them; the category of a template
// being edited is disabled, and skipped.
const DIALOGS = [
  {
    section: "Models",
    opener: "Edit Model",
    settings: makeSettings({ llm: { models: [model] } }),
    stops: ["Close", "Model Name", "Provider", "Base URL", "API Key", "Temp", "Max Tokens", "Enable this model", "Cancel", "Update"],
  },
  {
    section: "Tools & Integrations",
    opener: "Edit Server",
    settings: makeSettings({ mcp: { servers: [files] } }),
    stops: ["Close", "Server Name", "Server URL", "Timeout", "Delay", "Enabled", "Auto-reconnect", "Cancel", "Update"],
  },
  {
    section: "Prompts",
    opener: "Edit Template",
    settings: makeSettings({ prompts: { customTemplates: { p1: prompt }, defaultTemplates: {} } }),
    stops: ["Close", "Template Name", "Description", "Template", "Enable this template", "Cancel", "Update"],
  },
];

describe("an open settings dialog keeps the keyboard", () => {
  it.each(DIALOGS)("$section: the first field has it, Tab and Shift+Tab go round the controls", async ({ section, opener, settings, stops }) => {
    const { dialog } = await openDialog(section, opener, settings);
    const expected = stops.map((name) => control(dialog, name));
    expect(document.activeElement).toBe(expected[1]);
    const walk = async (key: string) => {
      const seen: (Element | null)[] = [];
      for (let i = 0; i < 2 * stops.length; i++) {
        await userEvent.keyboard(key);
        seen.push(document.activeElement);
      }
      return seen;
    };
    // The control `steps` stops on from the first field, round and round.
    const after = (steps: number) => expected[(((1 + steps) % stops.length) + stops.length) % stops.length];
    // Twice round from the first field, then twice back: past the last control to the first
    // (the close button) and on, and back.
    expect(await walk("{Tab}")).toEqual(Array.from({ length: 2 * stops.length }, (_, i) => after(i + 1)));
    expect(await walk("{Shift>}{Tab}{/Shift}")).toEqual(Array.from({ length: 2 * stops.length }, (_, i) => after(-(i + 1))));

    // Shift+Tab as WebKitGTK reports it, from the first control.
    control(dialog, "Close").focus();
    fireEvent.keyDown(document.activeElement as HTMLElement, { key: "Unidentified", code: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(expected.at(-1));

    // With the focus on nothing (a click on the panel's heading), Tab starts at either end.
    await userEvent.click(within(dialog).getAllByRole("heading")[0] as HTMLElement);
    await userEvent.keyboard("{Tab}");
    expect(document.activeElement).toBe(expected[0]);
    await userEvent.click(within(dialog).getAllByRole("heading")[0] as HTMLElement);
    await userEvent.keyboard("{Shift>}{Tab}{/Shift}");
    expect(document.activeElement).toBe(expected.at(-1));
  });

  it("leaves the page behind inert, also what appears there later; a click beside the panel keeps the focus", async () => {
    const { dialog, store, opener } = await openDialog("Models", "Add", makeSettings());
    const behind = () => [
      ...within(screen.getByRole("navigation", { name: "Settings" })).getAllByRole("button"),
      screen.getByRole("button", { name: "Close settings" }),
      screen.getByRole("combobox", { name: "Default Model" }),
    ];
    expect(behind().filter((element) => element.closest("[inert]") === null)).toEqual([]);
    expect(dialog.closest("[inert]")).toBeNull();
    expect(within(dialog).getAllByRole("button").filter((element) => element.closest("[inert]") !== null)).toEqual([]);

    // Another window adds the first model: the list takes the empty block's place behind the dialog.
    store?.changeElsewhere("llm", { ...makeSettings().llm, models: [model] });
    const list = await screen.findByRole("list", { name: "LLM Models" });
    await waitFor(() => expect(list.closest("[inert]")).not.toBeNull());

    const name = control(dialog, "Model Name");
    expect(document.activeElement).toBe(name);
    await userEvent.click(dialog.parentElement as HTMLElement);
    expect(document.activeElement).toBe(name);
    expect(screen.getByRole("dialog")).toBe(dialog);

    // Closed, the page is as it was and the keyboard is back where it opened the dialog.
    await userEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(document.querySelectorAll("[inert]")).toHaveLength(0);
    expect(document.activeElement).toBe(opener);
  });
});
