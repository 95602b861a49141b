import { act, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { en, zh } from "../locales";
import { settle } from "../test/fakeBridge";
import { loadFrontEnd } from "../test/renderApp";
import { makeSettings } from "../test/settingsFixture";

describe("LanguageProvider", () => {
  it.each([
    { stored: "zh", heading: zh.launcher.title },
    { stored: "zh-CN", heading: zh.launcher.title },
    { stored: "fr", heading: en.launcher.title },
    { stored: "", heading: en.launcher.title },
  ])("shows the texts of general.language $stored", async ({ stored, heading }) => {
    const app = await loadFrontEnd({ settings: makeSettings({ general: { language: stored } }) });
    app.renderApp();
    await waitFor(() => expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(heading));
  });

  it("switches when another window changes the language, and back", async () => {
    const app = await loadFrontEnd();
    app.renderApp();
    await screen.findByRole("heading", { name: en.launcher.title });
    const general = makeSettings().general;
    act(() => app.store?.changeElsewhere("general", { ...general, language: "zh" }));
    await screen.findByRole("heading", { name: zh.launcher.title });
    act(() => app.store?.changeElsewhere("general", { ...general, language: "en" }));
    await screen.findByRole("heading", { name: en.launcher.title });
  });

  it("changeLanguage switches at once and stores general.language; useLanguage offers both languages", async () => {
    const app = await loadFrontEnd();
    const seen: { hook?: ReturnType<typeof app.useLanguage> } = {};
    function Probe() {
      seen.hook = app.useLanguage();
      return null;
    }
    app.withProviders(<Probe />);
    await settle();
    act(() => seen.hook?.changeLanguage("zh"));
    await waitFor(() => expect(app.i18n.language).toBe("zh"));
    expect(seen.hook).toMatchObject({ language: "zh", currentLanguage: "zh" });
    expect(seen.hook?.availableLanguages.map((l) => [l.code, l.nativeName])).toEqual([
      ["en", "English"],
      ["zh", "中文"],
    ]);
    expect(app.bridge.calls("settings_update_field")).toEqual([{ section: "general", key: "language", value: "zh" }]);
  });

  it("keeps the chosen language when storing it fails, until the next settings notification", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const app = await loadFrontEnd();
    let change: (code: string) => void = () => {};
    function Probe() {
      change = app.useLanguage().setLanguage;
      return null;
    }
    app.withProviders(<Probe />);
    await settle();
    app.bridge.fail("settings_update_field", "Settings error: Failed to write settings file: full");
    act(() => change("zh"));
    await settle();
    expect(app.i18n.language).toBe("zh");
    expect(error).toHaveBeenCalledWith("Failed to save language setting:", "Settings error: Failed to write settings file: full");
    act(() => app.store?.changeElsewhere("general", makeSettings().general));
    await waitFor(() => expect(app.i18n.language).toBe("en"));
  });

  it("stays in English without the page bridge", async () => {
    const app = await loadFrontEnd({ present: false });
    app.renderApp();
    await screen.findByRole("heading", { name: en.launcher.title });
    expect(app.i18n.language).toBe("en");
  });
});
