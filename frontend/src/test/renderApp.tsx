// The one way tests put the front end on screen: fresh modules (so the page-wide singletons
// are created against the bridge of this test, or without one), the two providers, and the
// fake back end behind `window.webkit`.
import { type RenderResult, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { vi } from "vitest";
import type { SettingsData } from "../types/settings";
import { FakeBridge } from "./fakeBridge";
import { FakeSettingsStore } from "./fakeSettingsStore";
import { makeSettings } from "./settingsFixture";

export interface FrontEndOptions {
  /** Without the page bridge the page runs as in a plain browser. */
  present?: boolean;
  settings?: SettingsData;
  /** Answer of `get_current_window_label`; a function may fail or hold it. */
  label?: string | (() => unknown);
  /** Runs on the fake back end before any module loads (the settings cache loads at once). */
  prepare?: (bridge: FakeBridge) => void;
}

export async function loadFrontEnd({
  present = true,
  settings = makeSettings(),
  label = "main",
  prepare,
}: FrontEndOptions = {}) {
  vi.resetModules();
  const bridge = new FakeBridge();
  let store: FakeSettingsStore | null = null;
  if (present) {
    bridge.install();
    store = new FakeSettingsStore(bridge, settings);
    bridge.on("get_current_window_label", typeof label === "function" ? label : () => label);
    prepare?.(bridge);
  }
  const [{ LanguageProvider, useLanguage }, { ThemeProvider, useTheme }, { AppRoot }, { i18n }, settingsModule] =
    await Promise.all([
      import("../contexts/LanguageProvider"),
      import("../contexts/ThemeProvider"),
      import("../main/AppRoot"),
      import("../i18n"),
      import("../services/settings"),
    ]);

  const withProviders = (ui: ReactNode): RenderResult =>
    render(
      <LanguageProvider>
        <ThemeProvider defaultTheme="light">{ui}</ThemeProvider>
      </LanguageProvider>,
    );

  return {
    bridge,
    store,
    i18n,
    settingsManager: settingsModule.uiSettingsManager,
    AppRoot,
    useLanguage,
    useTheme,
    withProviders,
    renderApp: () => withProviders(<AppRoot />),
  };
}
