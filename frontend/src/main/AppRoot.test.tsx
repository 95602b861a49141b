import { screen, waitFor } from "@testing-library/react";
import { StrictMode } from "react";
import { describe, expect, it, vi } from "vitest";
import { en } from "../locales";
import { settle } from "../test/fakeBridge";
import { loadFrontEnd } from "../test/renderApp";

describe("AppRoot", () => {
  it.each([
    { label: "main", heading: en.launcher.title },
    { label: "settings", heading: en.settings.title },
    { label: "help", heading: en.help.title },
    { label: "eula", heading: en.eula.title },
    { label: "quick-look", heading: en.launcher.title },
    { label: () => 7, heading: en.launcher.title },
  ])("shows only the view of the window labelled $label", async ({ label, heading }) => {
    const app = await loadFrontEnd({ label });
    app.renderApp();
    await screen.findByRole("heading", { name: heading });
    expect(screen.getAllByRole("heading")).toHaveLength(1);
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
