// Puts one window's view on screen over the fake back end, with what that window's page
// asks of the back end answered.
import { screen } from "@testing-library/react";
import type { FakeBridge } from "./fakeBridge";
import { type FrontEndOptions, loadFrontEnd } from "./renderApp";

const ok = (data: unknown) => ({ success: true, data, error: null });

/** The window commands, MCP list and model status every window view may ask for, answered plainly. */
export function answerWindowCommands(bridge: FakeBridge): void {
  for (const cmd of ["resize_settings_window", "close_settings_window", "resize_help_window", "close_help_window"]) {
    bridge.reply(cmd, null);
  }
  bridge.reply("mcp_get_all_servers", ok({ servers: [], totalServers: 0, connectedServers: 0, timestamp: "t" }));
  bridge.reply("llm_is_ok", ok({ default_model: null, disabled_models: [], enabled_models_count: 0, ok: false, provider: null }));
  bridge.reply("settings_get_default_prompt_templates", {});
}

/** The settings window, once its navigation shows. */
export async function renderSettingsWindow(options: Omit<FrontEndOptions, "label"> = {}) {
  const app = await loadFrontEnd({
    ...options,
    label: "settings",
    prepare: (bridge) => {
      answerWindowCommands(bridge);
      options.prepare?.(bridge);
    },
  });
  const view = app.renderApp();
  await screen.findByRole("navigation", { name: "Settings" });
  return { ...app, view };
}
