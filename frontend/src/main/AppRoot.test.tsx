import { screen, waitFor } from "@testing-library/react";
import { StrictMode } from "react";
import { describe, expect, it, vi } from "vitest";
import { en } from "../locales";
import { settle } from "../test/fakeBridge";
import { loadFrontEnd } from "../test/renderApp";

describe("AppRoot", () => {
  // Each view by a landmark of its own.
  const launcher = () => screen.queryByRole("heading", { name: en.launcher.title });
  const settings = () => screen.queryByRole("navigation", { name: en.settings.title });
  const help = () => screen.queryByRole("heading", { level: 1, name: en.help.title });
  const eula = () => screen.queryByRole("heading", { level: 1, name: en.eula.title });
  const views = { launcher, settings, help, eula };

  it.each([
    { label: "main", view: "launcher" },
    { label: "settings", view: "settings" },
    { label: "help", view: "help" },
    { label: "eula", view: "eula" },
    { label: "quick-look", view: "launcher" },
    { label: () => 7, view: "launcher" },
  ] as const)("shows only the view of the window labelled $label", async ({ label, view }) => {
    const app = await loadFrontEnd({ label, prepare: (bridge) => bridge.reply("eula_get_content", "# Terms") });
    app.renderApp();
    await waitFor(() => expect(views[view]()).not.toBeNull());
    for (const [name, find] of Object.entries(views)) {
      if (name !== view) expect(find()).toBeNull();
    }
  });

  it("mounts nothing until the label arrives, and asks for it once", async () => {
    let answer: (label: string) => void = () => {};
    const app = await loadFrontEnd({ label: () => new Promise((resolve) => (answer = resolve)) });
    const { container } = app.withProviders(
      <StrictMode>
        <app.AppRoot />
      </StrictMode>,
    );
    await settle();
    expect(container.innerHTML).toBe("");
    answer("help");
    await screen.findByRole("heading", { name: en.help.title });
    expect(app.bridge.calls("get_current_window_label")).toHaveLength(1);
  });

  it.each([
    { name: "a failing label question", present: true },
    { name: "no page bridge", present: false },
  ])("shows the launcher after $name, logging the failure", async ({ present }) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const app = await loadFrontEnd({ present, label: () => Promise.reject("window has no label") });
    app.renderApp();
    await screen.findByRole("heading", { name: en.launcher.title });
    await waitFor(() => expect(error).toHaveBeenCalledWith("Failed to get window label:", expect.any(String)));
  });
});
