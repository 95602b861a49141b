import { type MockInstance, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../../bridge";
import { FakeBridge, settle } from "../../test/fakeBridge";
import { FakeSettingsStore } from "../../test/fakeSettingsStore";
import { makeSettings } from "../../test/settingsFixture";
import type { SettingsData } from "../../types/settings";
import { SETTINGS_NOT_INITIALIZED, SETTINGS_SECTION_EVENTS, UiSettingsManager } from "./UiSettingsManager";

let fake: FakeBridge;
// Each manager gets a document of its own, so one test's context-menu rule cannot leak into the next.
let page: Document;
let errors: MockInstance<typeof console.error>;

beforeEach(() => {
  fake = new FakeBridge().install();
  page = document.implementation.createHTMLDocument("");
  vi.spyOn(console, "log").mockImplementation(() => {});
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  fake.uninstall();
});

/** A manager over a store holding `settings`, once its first load and subscriptions are done. */
async function loadedManager(settings: SettingsData = makeSettings()) {
  const store = new FakeSettingsStore(fake, settings);
  const manager = new UiSettingsManager(bridge, page);
  await settle();
  return { manager, store };
}

function contextMenuBlocked(): boolean {
  const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
  page.body.dispatchEvent(event);
  return event.defaultPrevented;
}

describe("UiSettingsManager start", () => {
  it("loads the document and subscribes to the seven section events one after another", async () => {
    await loadedManager();
    const order = fake.messages.flatMap((m) =>
      m.kind === "invoke" ? [m.cmd] : m.kind === "listen" ? [m.event] : [],
    );
    expect(order.filter((name) => name.startsWith("settings"))).toEqual([
      "settings_get",
      ...SETTINGS_SECTION_EVENTS.map(([event]) => event),
    ]);
  });

  it("has no document until the first reply, and ignores the events emitted before it", async () => {
    let answer: (value: SettingsData) => void = () => {};
    fake.on("settings_get", () => new Promise((resolve) => (answer = resolve))).reply("toggle_devtools_access", null);
    const manager = new UiSettingsManager(bridge, page);
    const listener = vi.fn();
    manager.subscribe(listener);
    await settle();
    expect(() => manager.getSettingsSync()).toThrow(SETTINGS_NOT_INITIALIZED);

    fake.emit("settings-appearance-changed", { theme: "dracula" });
    answer(makeSettings());
    await settle();
    expect(manager.getSettingsSync().appearance.theme).toBe("light");
    expect(listener).not.toHaveBeenCalled();
  });

  it("logs a failed first load and stays empty until a later load works", async () => {
    fake.fail("settings_get", "Settings manager not initialized").reply("toggle_devtools_access", null);
    const manager = new UiSettingsManager(bridge, page);
    await settle();
    expect(errors).toHaveBeenCalledWith("[Settings Manager] Failed to load backend settings", "Settings manager not initialized");
    expect(errors).toHaveBeenCalledWith("[Settings Manager] Failed to initialize", "Settings manager not initialized");

    new FakeSettingsStore(fake, makeSettings({ general: { language: "zh" } }));
    await expect(manager.getSettings()).resolves.toMatchObject({ general: { language: "zh" } });
  });

  it.each([
    { refused: 0, subscribed: 0 },
    { refused: 3, subscribed: 3 },
  ])("stops subscribing at the first refusal (event #$refused)", async ({ refused, subscribed }) => {
    const [event] = SETTINGS_SECTION_EVENTS[refused] ?? [];
    fake.refusedEvents.set(event ?? "", "not allowed");
    await loadedManager();
    expect(fake.subscribedEvents()).toHaveLength(subscribed);
    expect(fake.messages.filter((m) => m.kind === "listen")).toHaveLength(refused + 1);
    expect(errors).toHaveBeenCalledWith("[Settings Manager] Failed to setup cross-window listener", "not allowed");
  });
});

describe("UiSettingsManager following section events", () => {
  it.each(SETTINGS_SECTION_EVENTS.map(([event, section]) => ({ event, section })))(
    "$event replaces $section and nothing else",
    async ({ event, section }) => {
      const before = makeSettings();
      const { manager } = await loadedManager(before);
      const listener = vi.fn();
      manager.subscribe(listener);
      listener.mockClear();

      const payload = { replaced: section };
      fake.emit(event, payload);

      const expected = { ...before, [section]: payload };
      expect(manager.getSettingsSync()).toEqual(expected);
      expect(listener).toHaveBeenCalledExactlyOnceWith(expected);
    },
  );

  it("calls a subscriber at once when a document is cached, and keeps calling the others when one throws", async () => {
    const { manager, store } = await loadedManager();
    const order: string[] = [];
    manager.subscribe(() => {
      order.push("failing");
      throw new Error("listener broke");
    });
    manager.subscribe((s) => order.push(`second:${s.general.language}`));
    store.changeElsewhere("general", { ...store.stored.general, language: "zh" });
    expect(order).toEqual(["failing", "second:en", "failing", "second:zh"]);
    expect(errors).toHaveBeenCalledWith("[Settings Manager] Failed to settings listener callback", expect.any(Error));
  });

  it("stops calling a subscriber once it unsubscribes", async () => {
    const { manager, store } = await loadedManager();
    const listener = vi.fn();
    const unsubscribe = manager.subscribe(listener);
    unsubscribe();
    store.changeElsewhere("advanced", { maxResults: 3, debugMode: false });
    expect(listener).toHaveBeenCalledTimes(1);
  });
});

describe("UiSettingsManager.updateSetting", () => {
  it("writes one field and hands the stored document to the caller and the subscribers", async () => {
    const { manager } = await loadedManager();
    const listener = vi.fn();
    manager.subscribe(listener);
    listener.mockClear();

    const stored = await manager.updateSetting("script_run", "timeoutSeconds", 45);
    expect(fake.calls("settings_update_field")).toEqual([{ section: "script_run", key: "timeoutSeconds", value: 45 }]);
    expect(stored.scriptRun.timeoutSeconds).toBe(45);
    expect(manager.getSettingsSync()).toEqual(stored);
    // Once through the section event, once through the reply.
    expect(listener).toHaveBeenCalledTimes(2);
  });

  it("fails with the back end's text and leaves the cache as it was", async () => {
    const { manager } = await loadedManager();
    const before = manager.getSettingsSync();
    await expect(manager.updateSetting("scriptRun" as never, "timeoutSeconds", 45)).rejects.toBe(
      "Unknown settings section: scriptRun",
    );
    expect(manager.getSettingsSync()).toBe(before);
    expect(errors).toHaveBeenCalledWith("[Settings Manager] Failed to update setting", "Unknown settings section: scriptRun");
  });

  it("loads first when nothing is loaded, and writes nothing when that load fails", async () => {
    fake.fail("settings_get", "Settings error: Failed to read settings file: denied").reply("toggle_devtools_access", null);
    const manager = new UiSettingsManager(bridge, page);
    await settle();
    await expect(manager.updateSetting("general", "language", "zh")).rejects.toBe(
      "Settings error: Failed to read settings file: denied",
    );
    expect(fake.calls("settings_get")).toHaveLength(2);
    expect(fake.calls("settings_update_field")).toHaveLength(0);
  });
});

describe("UiSettingsManager debug mode", () => {
  it.each([
    { debugMode: false, blocked: true },
    { debugMode: true, blocked: false },
  ])("debugMode $debugMode: tells the three windows and blocks the context menu: $blocked", async ({ debugMode, blocked }) => {
    await loadedManager(makeSettings({ advanced: { debugMode } }));
    expect(fake.calls("toggle_devtools_access")).toEqual([
      { windowLabel: "main", enabled: debugMode },
      { windowLabel: "settings", enabled: debugMode },
      { windowLabel: "help", enabled: debugMode },
    ]);
    expect(contextMenuBlocked()).toBe(blocked);
  });

  it("follows a change of advanced.debugMode from another window", async () => {
    const { store } = await loadedManager(makeSettings({ advanced: { debugMode: false } }));
    expect(contextMenuBlocked()).toBe(true);
    store.changeElsewhere("advanced", { maxResults: 8, debugMode: true });
    await settle();
    expect(contextMenuBlocked()).toBe(false);
    store.changeElsewhere("advanced", { maxResults: 8, debugMode: false });
    await settle();
    expect(contextMenuBlocked()).toBe(true);
  });

  it.each([
    { failing: "main", calls: ["main"], blocked: false, logged: true },
    { failing: "settings", calls: ["main", "settings"], blocked: true, logged: false },
  ])("when telling $failing fails: told $calls, context menu blocked: $blocked", async ({ failing, calls, blocked, logged }) => {
    new FakeSettingsStore(fake, makeSettings({ advanced: { debugMode: false } }));
    fake.on("toggle_devtools_access", (args) => (args.windowLabel === failing ? Promise.reject("no window") : null));
    new UiSettingsManager(bridge, page);
    await settle();
    expect(fake.calls("toggle_devtools_access").map((a) => a.windowLabel)).toEqual(calls);
    expect(contextMenuBlocked()).toBe(blocked);
    expect(errors.mock.calls.some(([text]) => text === "[Settings Manager] Failed to update debug settings")).toBe(logged);
  });
});

describe("UiSettingsManager exclusive steps", () => {
  it("run one after another, a failing one holding up nothing, and share the writes' documents", async () => {
    const { manager, store } = await loadedManager();
    const order: string[] = [];
    let release: () => void = () => {};
    const first = manager.exclusive(async (writer) => {
      order.push("first starts");
      await new Promise<void>((resolve) => (release = resolve));
      await writer.updateField("general", "resultsTime", 20);
      order.push("first ends");
    });
    const failing = manager.exclusive(() => Promise.reject(new Error("step broke")));
    const field = manager.updateSetting("general", "language", "zh").then(() => order.push("field written"));
    const last = manager.exclusive(async (writer) => {
      const fresh = await writer.fresh();
      order.push(`last sees ${fresh.general.resultsTime} ${fresh.general.language}`);
      await writer.save({ ...fresh, advanced: { maxResults: 4, debugMode: false } });
    });
    await settle();
    expect(order).toEqual(["first starts"]);
    release();
    await Promise.all([first, field, last]);
    await expect(failing).rejects.toThrow("step broke");
    expect(order).toEqual(["first starts", "first ends", "field written", "last sees 20 zh"]);
    expect(store.stored.advanced.maxResults).toBe(4);
    expect(manager.getSettingsSync()).toEqual(store.stored);
  });
});
