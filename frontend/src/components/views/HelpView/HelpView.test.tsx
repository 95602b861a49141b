import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { en, zh } from "../../../locales";
import { loadFrontEnd } from "../../../test/renderApp";
import { FakeResizeObserver } from "../../../test/resizeObserver";
import { answerWindowCommands } from "../../../test/renderWindow";
import { makeSettings } from "../../../test/settingsFixture";

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
});

async function renderHelp(language = "en") {
  const app = await loadFrontEnd({ label: "help", settings: makeSettings({ general: { language } }), prepare: answerWindowCommands });
  app.renderApp();
  await screen.findByRole("heading", { level: 1, name: language === "zh" ? zh.help.title : en.help.title });
  return app;
}

/** Each card's title and its rows as [action, key label]. */
function cards() {
  return screen.getAllByRole("heading", { level: 2 }).map((heading) => {
    const card = heading.closest("section") as HTMLElement;
    const rows = Array.from(card.querySelectorAll("dt")).map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]);
    return [heading.textContent, rows];
  });
}

describe("HelpView", () => {
  it.each([
    { platform: "MacIntel", mod: "⌘" },
    { platform: "Linux x86_64", mod: "Ctrl" },
  ])("lists the launcher's shortcuts with $mod on $platform", async ({ platform, mod }) => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue(platform);
    await renderHelp();
    expect(cards()).toEqual([
      [
        "General",
        [
          ["Execute command", "↵"],
          ["Clear input", "ESC"],
          ["Quick clear", `${mod}+K`],
          ["Regenerate tools", `${mod}+↵`],
          ["Open settings", `${mod}+,`],
          ["Show help", `${mod}+/`],
        ],
      ],
      [
        "Tool Navigation",
        [
          ["Navigate tools", "↑ ↓"],
          ["Quick select tool", "1-9"],
          ["Toggle auto mode", "⌃+A"],
        ],
      ],
    ]);
  });

  it("follows the language of the settings", async () => {
    await renderHelp("zh");
    expect(cards().map(([title]) => title)).toEqual([zh.help.general.title, zh.help.navigation.title]);
  });

  it("hides its window on Escape, its default action prevented, and on its close button", async () => {
    const { bridge } = await renderHelp();
    // Pressed the moment the view shows: it listens from before its first paint.
    const escape = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    document.body.dispatchEvent(escape);
    expect(escape.defaultPrevented).toBe(true);
    await waitFor(() => expect(bridge.calls("close_help_window")).toHaveLength(1));
    await userEvent.click(screen.getByRole("button", { name: en.help.close }));
    await waitFor(() => expect(bridge.calls("close_help_window")).toHaveLength(2));
    expect(within(screen.getByRole("button", { name: en.help.close }).parentElement as HTMLElement).getByText("ESC")).toBeTruthy();
  });

  it("keeps its window at 600 × 500, after showing and after each change of size", async () => {
    const { bridge } = await renderHelp();
    await waitFor(() => expect(bridge.calls("resize_help_window")).toEqual([{ width: 600, height: 500 }]));
    FakeResizeObserver.resize();
    await waitFor(() => expect(bridge.calls("resize_help_window")).toHaveLength(2));
  });
});
