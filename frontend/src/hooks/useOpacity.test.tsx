import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { FakeBridge, settle } from "../test/fakeBridge";
import { FakeSettingsStore } from "../test/fakeSettingsStore";
import { makeSettings } from "../test/settingsFixture";
import type { AppearanceSettings } from "../types/settings";

async function freshHook(present: boolean, opacity?: number, holdFirstLoad = false) {
  vi.resetModules();
  const bridge = new FakeBridge();
  let store: FakeSettingsStore | null = null;
  if (present) {
    bridge.install();
    const appearance = { ...makeSettings().appearance } as Partial<AppearanceSettings>;
    if (opacity === undefined) delete appearance.opacity;
    else appearance.opacity = opacity;
    store = new FakeSettingsStore(bridge, { ...makeSettings(), appearance: appearance as AppearanceSettings });
  }
  let releaseFirstLoad = (): void => {};
  if (store !== null && holdFirstLoad) {
    const stored = store.stored;
    bridge.on("settings_get", () => new Promise((resolve) => (releaseFirstLoad = () => resolve(stored))));
  }
  const { useOpacity } = await import("./useOpacity");
  return { useOpacity, store, releaseFirstLoad: () => releaseFirstLoad() };
}

describe("useOpacity", () => {
  it("uses 95 while the first load is out, and the stored value from the next notification on", async () => {
    const { useOpacity, store, releaseFirstLoad } = await freshHook(true, 85, true);
    const { result } = renderHook(() => useOpacity());
    expect(result.current.classes.main).toBe("/95");
    releaseFirstLoad();
    await act(settle);
    // The first load notifies nobody: a hook mounted before it waits for the next change…
    expect(result.current.globalOpacity).toBe(95);
    act(() => store?.changeElsewhere("appearance", { ...makeSettings().appearance, opacity: 60 }));
    expect(result.current).toMatchObject({ globalOpacity: 60, classes: { main: "/60", accent: "/40" } });
  });

  it.each([
    { stored: 85, opacity: 85, main: "/85" },
    { stored: 30, opacity: 30, main: "/50" },
    { stored: undefined, opacity: 95, main: "/95" },
  ])("a hook mounted after the load starts with $stored as $main", async ({ stored, opacity, main }) => {
    const { useOpacity } = await freshHook(true, stored);
    await settle();
    const { result } = renderHook(() => useOpacity());
    expect(result.current.globalOpacity).toBe(opacity);
    expect(result.current.classes.main).toBe(main);
  });

  it("is 95 without the page bridge", async () => {
    const { useOpacity } = await freshHook(false);
    const { result } = renderHook(() => useOpacity());
    expect(result.current.levels).toEqual({ main: 95, secondary: 85, tertiary: 75, hover: 100, border: 80, accent: 70 });
  });
});
