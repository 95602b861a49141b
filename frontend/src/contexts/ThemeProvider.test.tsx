import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { settle } from "../test/fakeBridge";
import { loadFrontEnd } from "../test/renderApp";
import { makeSettings } from "../test/settingsFixture";

const theme = (): string | null => document.documentElement.getAttribute("data-theme");

describe("ThemeProvider", () => {
  it.each([
    { stored: "dracula", applied: "dracula" },
    { stored: "", applied: "light" },
    { stored: "no-such-theme", applied: "no-such-theme" },
  ])("applies the stored theme $stored as $applied", async ({ stored, applied }) => {
    const app = await loadFrontEnd({ settings: makeSettings({ appearance: { theme: stored } }) });
    app.renderApp();
    await waitFor(() => expect(theme()).toBe(applied));
  });

  it("follows a theme chosen in another window", async () => {
    const app = await loadFrontEnd();
    app.renderApp();
    await settle();
    act(() => app.store?.changeElsewhere("appearance", { ...makeSettings().appearance, theme: "nord" }));
    expect(theme()).toBe("nord");
  });

  it("setTheme applies at once and stores appearance.theme", async () => {
    const app = await loadFrontEnd();
    let setTheme: (name: string) => void = () => {};
    function Probe() {
      setTheme = app.useTheme().setTheme;
      return null;
    }
    app.withProviders(<Probe />);
    await settle();
    act(() => setTheme("cupcake"));
    expect(theme()).toBe("cupcake");
    await settle();
    expect(app.bridge.calls("settings_update_field")).toEqual([{ section: "appearance", key: "theme", value: "cupcake" }]);
  });

  it("stays on light without the page bridge and calls nothing", async () => {
    const app = await loadFrontEnd({ present: false });
    expect(app.settingsManager).toBeNull();
    app.withProviders(null);
    await settle();
    expect(theme()).toBe("light");
    expect(app.bridge.messages).toEqual([]);
  });

  it("logs an unreadable settings document and keeps the default", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const app = await loadFrontEnd({
      settings: makeSettings({ appearance: { theme: "dim" } }),
      prepare: (bridge) => bridge.fail("settings_get", "Settings error: Failed to parse settings JSON: eof"),
    });
    app.withProviders(null);
    await settle();
    expect(theme()).toBe("light");
    expect(error).toHaveBeenCalledWith("Failed to load theme from settings:", "Settings error: Failed to parse settings JSON: eof");
  });

  it("useTheme outside the provider says what is missing", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const app = await loadFrontEnd();
    expect(() => renderHook(() => app.useTheme())).toThrow(/ThemeProvider/);
  });
});
